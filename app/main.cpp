#include "CommandLine.h"
#include "FileNameBytes.h"
#include "InterfaceLanguage.h"
#include "InterruptedRepairs.h"
#include "QtDialogs.h"
#include "ShowMainWindow.h"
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

// On Linux the bytes given, since a file name need not be UTF-8, which Qt's
// own list assumes. On Windows, once Qt has read it, the wide command line:
// the narrow one cannot hold every name.
QStringList argumentsAsGiven(int argc, char *argv[])
{
#ifdef Q_OS_WIN
    if (QCoreApplication::instance())
        return QCoreApplication::arguments();
#endif
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(FileNameBytes::decode(argv[i]));
    return arguments;
}

} // namespace

int main(int argc, char *argv[])
{
    // Help and version are answered before the window system is reached, so
    // they work without a display.
    if (const CommandLine early = readCommandLine(argumentsAsGiven(argc, argv));
        early.request == CommandLine::Request::Help || early.request == CommandLine::Request::Version)
        return answerAtOnce(early);

    QApplication application(argc, argv);
    // Qt has now taken its own options (-platform, -style...) out of the arguments.
    const CommandLine commandLine = readCommandLine(argumentsAsGiven(argc, argv));
    if (commandLine.endsAtOnce())
        return answerAtOnce(commandLine);

    // Names the message boxes and the error display. No display name is set:
    // Qt would append it to the window's caption, which is the long Japanese one.
    QApplication::setApplicationName(u"zeved"_s);
    QGuiApplication::setDesktopFileName(u"zeved"_s);
    QApplication::setWindowIcon(programIcon());
    installJapaneseInterface();

    QtDialogs dialogs;
    RestoreInterruptedRepairs(userStateFolder(), dialogs);
    TForm1 Form1(dialogs);
    showMainWindow(Form1, commandLine.files);
    return QApplication::exec();
}
