#include "FileDialogKind.h"

#include <QFileDialog>

void chooseFileDialogKind(QFileDialog &dialog)
{
    // The Explorer dialog, in the system's language, with its quick access,
    // network places and cloud folders.
    dialog.setOption(QFileDialog::DontUseNativeDialog, false);
    // Open mode never overwrites; the system dialog is not to ask as if it did.
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
}
