#include "ShowMainWindow.h"

#include "DropHandle.h"
#include "TForm1.h"

void showMainWindow(TForm1 &form, const QStringList &files)
{
    form.show();
    if (files.isEmpty())
        return;
    QMetaObject::invokeMethod(
        &form, [&form, drop = DropHandle(files)]() mutable { form.dropFiles(drop); },
        Qt::QueuedConnection);
}
