#include "FileDialogKind.h"

#include <QFileDialog>

void chooseFileDialogKind(QFileDialog &dialog)
{
    // Qt's own dialog: a desktop's portal or theme dialog would speak the
    // desktop's language, not the program's Japanese.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
}
