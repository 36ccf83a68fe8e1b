#pragma once

class QFileDialog;

// Which open dialog this system's users know: the system's own where it has
// one that the program can rely on, else Qt's dialog, whose texts follow the
// interface language. Called before the dialog is shown.
void chooseFileDialogKind(QFileDialog &dialog);
