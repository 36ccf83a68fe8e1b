#pragma once

#include <functional>

class DropHandle;
class QWidget;

namespace zeved {

// Called with the files of each drop on the window, from the event loop,
// once the drag is over.
using DropFilesHandler = std::function<void(DropHandle &)>;

// Registers `window` for files dropped from the system's file manager; the
// registration lives as long as the window. One for each system: Qt's drops
// on Linux (unix/FileDropTarget.h), the shell's on Windows. In a namespace:
// windows.h declares the shell's call of this name.
void DragAcceptFiles(QWidget *window, DropFilesHandler onDropFiles);

} // namespace zeved
