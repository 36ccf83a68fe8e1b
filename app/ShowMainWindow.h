#pragma once

#include <QStringList>

class TForm1;

// Shows the window. Files named on the command line reach it as one drop once
// the event loop runs, so a confirmation or message comes over the shown window.
void showMainWindow(TForm1 &form, const QStringList &files);
