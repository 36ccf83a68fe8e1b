#include "InterfaceLanguage.h"
#include "QtDialogs.h"
#include "TForm1.h"

#include <QApplication>

using namespace Qt::StringLiterals;

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(u"zeved"_s);
    QApplication::setApplicationDisplayName(u"zeved"_s);
    installJapaneseInterface();

    QtDialogs dialogs;
    TForm1 Form1(dialogs);
    Form1.show();
    return QApplication::exec();
}
