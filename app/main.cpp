#include "InterfaceLanguage.h"
#include "InterruptedRepairs.h"
#include "QtDialogs.h"
#include "TForm1.h"

#include <QApplication>
#include <QIcon>

using namespace Qt::StringLiterals;

namespace {

QIcon programIcon()
{
    QIcon icon;
    for (const int size : {16, 32, 48, 64, 128, 256})
        icon.addFile(u":/icons/zeved-%1.png"_s.arg(size), QSize(size, size));
    return icon;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    // Names the message boxes and the error display. No display name is set:
    // Qt would append it to the window's caption, which is the long Japanese one.
    QApplication::setApplicationName(u"zeved"_s);
    QGuiApplication::setDesktopFileName(u"zeved"_s);
    QApplication::setWindowIcon(programIcon());
    installJapaneseInterface();

    QtDialogs dialogs;
    RestoreInterruptedRepairs(userStateFolder(), dialogs);
    TForm1 Form1(dialogs);
    Form1.show();
    return QApplication::exec();
}
