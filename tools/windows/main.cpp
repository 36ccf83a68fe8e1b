// zeved-volume-probe [FOLDER] [--placeholder PATH]: prints what the volume
// under FOLDER answers to the calls the repair makes, for a maintainer.

#include "ConsoleOutput.h"
#include "ProgramArguments.h"
#include "VolumeProbe.h"

#include <atomic>
#include <exception>

#include <windows.h>

using namespace Qt::StringLiterals;

namespace {

// Raw so that line breaks and quotes stand as typed; --help sends it to standard output, a usage
// error to the error stream after its message.
const QString Usage = uR"(Usage: zeved-volume-probe [FOLDER] [--placeholder PATH]

Asks the volume under FOLDER (default: the current folder) what zeved's
repair relies on: its file system, file IDs, flushes, ReplaceFileW with and
without other handles on a log, and prints a report to paste into an issue.
It works only on files it makes in a folder of its own inside FOLDER
(zeved-probe-...), removed at the end.

  --placeholder PATH  also read the reparse tag of PATH (a OneDrive file, for
                      example); it is only looked at, never opened for its data
  --help              print this and exit
  --version           print the version and exit
)"_s;

// Windows runs a console handler on a thread of its own, while the probe asks from main's; hence
// atomic.
std::atomic<bool> stopAsked = false;

// The first Ctrl+C ends the probe after its current step, its files removed;
// a second one ends it at once.
BOOL WINAPI onConsoleControl(DWORD event)
{
    // Closing the console, for one, is left to the next handler in the chain.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    // exchange() gives the former value: false at the first press, so TRUE claims the event and
    // the process lives on; true at the second, so FALSE lets the default handler end it.
    return stopAsked.exchange(true) ? FALSE : TRUE;
}

// Returns 2, which tells wrong arguments from the 1 of a probe that failed or left files behind.
int usageError(const QString &message)
{
    writeToConsole(ConsoleStream::Error, u"zeved-volume-probe: "_s + message + u"\n\n"_s + Usage);
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    const QStringList arguments = programArguments(argc, argv).mid(1);
    ProbeOptions options;
    bool folderGiven = false;
    // Arguments count in their order: "--help --bad" prints the help and returns 0, "--bad --help"
    // returns 2.
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (argument == u"--help"_s || argument == u"-h"_s || argument == u"/?"_s) {
            writeToConsole(ConsoleStream::Output, Usage);
            return 0;
        }
        if (argument == u"--version"_s) {
            writeToConsole(ConsoleStream::Output, u"zeved-volume-probe " ZEVED_VERSION "\n"_s);
            return 0;
        }
        if (argument == u"--placeholder"_s) {
            if (i + 1 >= arguments.size())
                return usageError(u"--placeholder needs a path"_s);
            // The step past the path keeps it from being read as a folder or an option, even where
            // it begins with "--".
            options.placeholder = arguments.at(++i);
        } else if (argument.startsWith(u"--"_s)) {
            return usageError(u"unknown option "_s + argument);
        } else if (folderGiven) {
            return usageError(u"one folder only"_s);
        } else {
            options.folder = argument;
            folderGiven = true;
        }
    }

    // Set after the arguments are read, just before the probe that asks for stopAsked.
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
    options.stopRequested = [] { return stopAsked.load(); };
    try {
        const VolumeReport report = probeVolume(options);
        writeToConsole(ConsoleStream::Output, reportLines(report).join(u'\n') + u'\n');
        // Calls that failed inside the report do not change the exit code: it is 0 where the work
        // folder was made and nothing of it was left behind.
        return report.workFolderMade.ok() && report.leftBehind.isEmpty() ? 0 : 1;
    } catch (const std::exception &error) {
        writeToConsole(ConsoleStream::Error,
                       u"zeved-volume-probe: stopped: %1\n"_s.arg(QString::fromLocal8Bit(error.what())));
        return 1;
    }
}
