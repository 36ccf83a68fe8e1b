// The yardstick for zeved's start: a Qt program that shows one window with
// one widget in it, and does nothing else. See start_time.sh.

#include <QApplication>
#include <QLabel>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QLabel window(QStringLiteral("bare window"));
    window.resize(362, 205);
    window.show();
    return QApplication::exec();
}
