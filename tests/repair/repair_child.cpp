// Runs one repair in a process of its own, so that tests can run it as another
// user or kill it part-way. Prints "started" as the repair begins, then "ok"
// or "error<TAB>text".
//
//   repair_child [--interrupt-after N] <program folder> <log>
//
// --interrupt-after N: the N-th progress report throws std::bad_alloc, as
// running out of memory part-way through the copy would.

#include "RepairCurrentFile.h"
#include "RepairError.h"

#include <QString>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// A log is always selected here, so the repair has nothing to tell the user.
class NoFeedback : public UserFeedback
{
public:
    void messageBeep(Beep) override {}
    void showMessage(const QString &) override {}
};

} // namespace

int main(int argc, char *argv[])
{
    const char *program = argv[0];
    int interruptAfter = 0;
    if (argc >= 3 && std::strcmp(argv[1], "--interrupt-after") == 0) {
        interruptAfter = std::atoi(argv[2]);
        argc -= 2;
        argv += 2;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s [--interrupt-after N] <program folder> <log>\n", program);
        return 2;
    }
    const QString programFolder = QString::fromLocal8Bit(argv[1]);
    const QString log = QString::fromLocal8Bit(argv[2]);

    NoFeedback feedback;
    int reports = 0;
    const CopyProgress progress = [&](qint64, qint64) {
        if (++reports == interruptAfter)
            throw std::bad_alloc();
    };
    const RepairContext context{log, [] { return RepairSettings{}; }, programFolder, feedback, progress};
    // The parent times a kill from this line, so it must leave at once.
    std::printf("started\n");
    std::fflush(stdout);
    try {
        RepairCurrentFile(context);
    } catch (const RepairError &error) {
        std::printf("error\t%s\n", error.text().toUtf8().constData());
        return 1;
    }
    std::printf("ok\n");
    return 0;
}
