// Runs repairs in a process of its own, so that tests can run them as another
// user, kill them part-way or run two at once. Prints "started" as the first
// repair begins, then "ok" or "error<TAB>text".
//
//   repair_child [options] <program folder> <log>
//   repair_child --restore
//
// --interrupt-after N  the N-th progress report throws std::bad_alloc, as
//                      running out of memory part-way through the copy would
// --die-after N        the N-th progress report ends the process at once, as a
//                      kill does (SIGKILL; TerminateProcess on Windows)
// --die-at-step N      the rewrite in place ends the process at once after its
//                      step N (RewriteSteps::Step), as a kill there would
// --occurrence K       ... after the K-th time it gets through that step
//                      (default 1: a piece moved is reported once a piece)
// --hold-at-step N     the rewrite in place prints "held" after its N-th step
//                      and waits there until the process is ended
// --width N            the width written into the block (default 900)
// --repeat N           repairs the log N times, stopping at the first error
// --state DIR          the state folder to use instead of the user's
// --restore            does what the program does at start-up: puts back logs
//                      whose rewrite was cut off, printing "message<TAB>text"
//
// The state folder is the user's ($XDG_STATE_HOME/zeved on Linux) unless
// --state names one; --state goes before --restore.

#include "InterruptedRepairs.h"
#include "RepairCurrentFile.h"
#include "RepairError.h"
#include "RewriteSteps.h"

#include <QString>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <new>
#include <thread>

#ifdef Q_OS_WIN
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#endif

namespace {

// The index-th argument as given, names past ASCII included: on Windows from
// the wide command line, since the narrow one holds only the ANSI code page.
QString argumentAt([[maybe_unused]] char **argv, int index)
{
#ifdef Q_OS_WIN
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    const QString argument = wide && index < count ? QString::fromWCharArray(wide[index]) : QString();
    LocalFree(wide);
    return argument;
#else
    return QString::fromLocal8Bit(argv[index]);
#endif
}

#ifdef Q_OS_WIN
[[noreturn]] void dieAtOnce()
{
    TerminateProcess(GetCurrentProcess(), 9);
    std::abort();
}
#else
[[noreturn]] void dieAtOnce()
{
    std::raise(SIGKILL);
    std::abort();
}
#endif

// A log is always selected here, so a repair has nothing to tell the user;
// only the restore at start-up speaks.
class PrintedFeedback : public UserFeedback
{
public:
    void messageBeep(zeved::Beep) override {}
    void showMessage(const QString &text) override
    {
        std::printf("message\t%s\n", text.toUtf8().constData());
    }
};

} // namespace

int main(int argc, char *argv[])
{
    const char *program = argv[0];
    char **const given = argv;
    PrintedFeedback feedback;
    QString stateFolder = userStateFolder();
    if (argc >= 3 && std::strcmp(argv[1], "--state") == 0) {
        stateFolder = argumentAt(given, int(argv - given) + 2);
        argc -= 2;
        argv += 2;
    }
    if (argc == 2 && std::strcmp(argv[1], "--restore") == 0) {
        RestoreInterruptedRepairs(stateFolder, feedback);
        return 0;
    }
    int interruptAfter = 0;
    int dieAfter = 0;
    int dieAtStep = -1;
    int holdAtStep = -1;
    int occurrence = 1;
    int repeat = 1;
    RepairSettings settings;
    while (argc >= 3 && std::strncmp(argv[1], "--", 2) == 0) {
        const int value = std::atoi(argv[2]);
        if (std::strcmp(argv[1], "--interrupt-after") == 0)
            interruptAfter = value;
        else if (std::strcmp(argv[1], "--die-after") == 0)
            dieAfter = value;
        else if (std::strcmp(argv[1], "--die-at-step") == 0)
            dieAtStep = value;
        else if (std::strcmp(argv[1], "--hold-at-step") == 0)
            holdAtStep = value;
        else if (std::strcmp(argv[1], "--occurrence") == 0)
            occurrence = value;
        else if (std::strcmp(argv[1], "--width") == 0)
            settings.width = value;
        else if (std::strcmp(argv[1], "--repeat") == 0)
            repeat = value;
        else
            break;
        argc -= 2;
        argv += 2;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s [--state DIR] [--interrupt-after N] [--die-after N] [--die-at-step N] "
                             "[--hold-at-step N] [--occurrence K] "
                             "[--width N] [--repeat N] "
                             "<program folder> <log>\n       %s [--state DIR] --restore\n",
                     program, program);
        return 2;
    }
    const QString programFolder = argumentAt(given, int(argv - given) + 1);
    const QString log = argumentAt(given, int(argv - given) + 2);

    int reports = 0;
    const CopyProgress progress = [&](qint64, qint64) {
        ++reports;
        if (reports == dieAfter)
            dieAtOnce();
        if (reports == interruptAfter)
            throw std::bad_alloc();
    };
    int reached = 0;
    RewriteSteps::setHook([&](RewriteSteps::Step step) {
        if (int(step) != dieAtStep && int(step) != holdAtStep)
            return;
        if (++reached != occurrence)
            return;
        if (int(step) == dieAtStep)
            dieAtOnce();
        std::printf("held\n");
        std::fflush(stdout);
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    });
    const RepairContext context{log, [&] { return settings; }, programFolder, feedback, progress, stateFolder};
    // The parent times a kill from this line, so it must leave at once.
    std::printf("started\n");
    std::fflush(stdout);
    try {
        for (int run = 0; run < repeat; ++run)
            RepairCurrentFile(context);
    } catch (const RepairError &error) {
        std::printf("error\t%s\n", error.text().toUtf8().constData());
        return 1;
    }
    std::printf("ok\n");
    return 0;
}
