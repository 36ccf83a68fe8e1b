#pragma once

#include <QStringList>

#include <functional>

class TForm1;

// Shows the window. Once its first frame is painted, `whenShown` runs (what
// the window's first frame need not wait for), and then the files named on
// the command line reach the window as one drop, so that a confirmation or
// message comes over the shown window. Both come at the first turn of the
// event loop after that frame, before the input that follows it, or after a
// second at most where the window is not painted (started minimized).
void showMainWindow(TForm1 &form, const QStringList &files, std::function<void()> whenShown = {});
