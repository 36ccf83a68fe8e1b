#include "CommandLine.h"
#include "InterfaceLanguage.h"
#include "ProgramArguments.h"
#include "QtDialogs.h"
#include "ShowMainWindow.h"
#include "SystemErrorBoxes.h"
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
    keepSystemErrorBoxesAway();
    // Help, version and an unknown option are answered before the window
    // system is reached, so they work without a display.
    if (const CommandLine early = readCommandLine(programArguments(argc, argv), QtOptions::StillGiven);
        early.endsAtOnce())
        return answerAtOnce(early);

    QApplication application(argc, argv);
    // Qt has now taken its own options (-platform, -style...) out of the arguments.
    const CommandLine commandLine = readCommandLine(programArguments(argc, argv));
    if (commandLine.endsAtOnce())
        return answerAtOnce(commandLine);

    // Names the message boxes and the error display. No display name is set:
    // Qt would append it to the window's caption, which is the long Japanese one.
    QApplication::setApplicationName(u"zeved"_s);
    QGuiApplication::setDesktopFileName(u"zeved"_s);
    mapDesignedFont();

    QtDialogs dialogs;
    TForm1 Form1(dialogs);
    // The window's first frame shows none of this, and the start waited for
    // all of it: the icons are decoded, Qt's texts are read, the state folder
    // is searched once the window is on the screen. A log put back at start
    // is reported then, before the window handles any input.
    showMainWindow(Form1, commandLine.files, [&Form1] {
        QApplication::setWindowIcon(programIcon());
        installJapaneseInterface();
        Form1.restoreInterruptedRepairs(userStateFolder());
    });
    return QApplication::exec();
}
