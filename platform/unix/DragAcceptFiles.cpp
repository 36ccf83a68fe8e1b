#include "FileDropTarget.h"

// Here the files come in Qt's drag and drop; on Windows the shell delivers
// them itself (windows/ShellDropTarget.cpp).
void zeved::DragAcceptFiles(QWidget *window, DropFilesHandler onDropFiles)
{
    new FileDropTarget(window, std::move(onDropFiles));
}
