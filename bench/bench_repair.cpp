// Times the repair of one large log against copying the same file with cp and
// against the shell's "cat block log > tmp && mv tmp log", in the same run and
// alternating, and reports the repair's peak memory. See README.md.

#include "BenchSupport.h"

#include "HeaderBlock.h"
#include "RepairCurrentFile.h"
#include "RepairError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>

#include <cstdio>

#include <sys/vfs.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

class SilentFeedback : public UserFeedback
{
public:
    void messageBeep(zeved::Beep) override {}
    void showMessage(const QString &) override {}
};

// One repair in a process of its own, so that its peak memory is its own.
// Prints the moment the repair returned, when the window shows "修正しました"
// (the file system may still be freeing the old log's blocks then), and its
// peak memory in KiB.
int repairOnce(const QString &programFolder, const QString &log)
{
    SilentFeedback feedback;
    try {
        RepairCurrentFile({log, [] { return RepairSettings{}; }, programFolder, feedback});
    } catch (const RepairError &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::printf("%lld\n", static_cast<long long>(bench::steadyNanoseconds()));
    std::printf("%ld\n", bench::peakResidentKiB());
    return 0;
}

struct Method
{
    QString name;
    QStringList command;
    QStringList environment;
    // Removes what the run left behind that is not part of the log.
    QString leftover;
    // Bytes the run adds to the log.
    qint64 growth = 0;
    // The log it adds them to, where not the one the copies are made of.
    QString grownLog = {};
};

// The file system the log is on: a copy-on-write one copies by reference
// where it can, which changes what a copy costs.
QString fileSystemOf(const QString &folder)
{
    struct statfs info {};
    if (::statfs(folder.toLocal8Bit().constData(), &info) != 0)
        return u"unknown"_s;
    switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53: return u"ext2/3/4"_s;
    case 0x9123683E: return u"btrfs"_s;
    case 0x58465342: return u"xfs"_s;
    case 0x01021994: return u"tmpfs"_s;
    case 0x2FC12FC1: return u"zfs"_s;
    case 0xF2F52010: return u"f2fs"_s;
    case 0x6969: return u"nfs"_s;
    case 0x794C7630: return u"overlayfs"_s;
    case 0x65735546: return u"fuse"_s;
    default: return u"type 0x"_s + QString::number(static_cast<unsigned long>(info.f_type), 16);
    }
}

void usage(const char *program)
{
    std::fprintf(stderr,
                 "usage: %s [--size 1G] [--dir FOLDER] [--rounds 5]\n"
                 "  --size    size of the log (K, M, G suffixes), default 1G\n"
                 "  --dir     folder to work in; default: a new folder beside this program\n"
                 "  --rounds  measurements of each method, default 5\n",
                 program);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 4 && qstrcmp(argv[1], "repair-once") == 0)
        return repairOnce(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));

    QCoreApplication application(argc, argv);
    qint64 size = qint64(1) << 30;
    QString folder;
    int rounds = 5;
    const QStringList arguments = QCoreApplication::arguments();
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        const QString value = arguments.value(i + 1);
        if (argument == u"--size"_s && i + 1 < arguments.size())
            size = bench::parseSize(value), ++i;
        else if (argument == u"--dir"_s && i + 1 < arguments.size())
            folder = value, ++i;
        else if (argument == u"--rounds"_s && i + 1 < arguments.size())
            rounds = value.toInt(), ++i;
        else {
            usage(argv[0]);
            return 2;
        }
    }
    if (size < 0 || rounds < 1) {
        usage(argv[0]);
        return 2;
    }

    std::unique_ptr<QTemporaryDir> ownFolder;
    folder = benchFolder(folder, u"bench-repair"_s, ownFolder);
    if (folder.isEmpty())
        return 1;
    QDir dir(folder);
    const QString log = dir.filePath(u"bench.nylg"_s);
    // A second name keeps a log from being replaced by a new file: it is
    // rewritten in place, behind a copy of its old bytes in the state folder.
    const QString linkedLog = dir.filePath(u"linked.nylg"_s);
    const QString secondName = dir.filePath(u"linked-2.nylg"_s);
    // The state folder lies in the folder worked in, on its file system.
    const QString stateHome = dir.filePath(u"state"_s);
    const QString copy = dir.filePath(u"copy.nylg"_s);
    const QString block = dir.filePath(u"block.txt"_s);
    const QString catTemp = dir.filePath(u"cat.tmp"_s);

    std::printf("making a %s log in %s (file system: %s)\n", qPrintable(bench::describeSize(size)),
                qPrintable(folder), qPrintable(fileSystemOf(folder)));
    std::fflush(stdout);
    if (!bench::writeRandomFile(log, size, 0x2545F4914F6CDD1DULL)
        || !bench::writeRandomFile(linkedLog, size, 0x9E3779B97F4A7C15ULL)
        || ::link(QFile::encodeName(linkedLog).constData(), QFile::encodeName(secondName).constData()) != 0
        || !dir.mkpath(u"state"_s)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(log));
        return 1;
    }
    const QByteArray blockBytes = headerBlockBytes(headerBlockLines(RepairSettings{}));
    {
        QFile file(block);
        if (!file.open(QIODevice::WriteOnly) || file.write(blockBytes) != blockBytes.size())
            return 1;
    }

    const QString self = QCoreApplication::applicationFilePath();
    const QString repairOutput = dir.filePath(u"repair-output.txt"_s);
    const QString inState = u"XDG_STATE_HOME="_s + stateHome;
    QList<Method> methods = {
        {u"repair"_s, {self, u"repair-once"_s, folder, log}, {inState}, {}, blockBytes.size()},
        {u"repair in place"_s, {self, u"repair-once"_s, folder, linkedLog}, {inState}, {}, blockBytes.size(),
         linkedLog},
        // --reflink=never: on btrfs or XFS a plain cp shares the blocks and
        // copies no data at all.
        {u"cp"_s, {u"cp"_s, u"--reflink=never"_s, log, copy}, {}, copy, 0},
        {u"cp + sync of the copy"_s,
         {u"sh"_s, u"-c"_s, u"cp --reflink=never \"$1\" \"$2\" && sync \"$2\""_s, u"sh"_s, log, copy},
         {}, copy, 0},
        // What the repair does, less the block: a durable copy replacing the log.
        {u"cp + sync + mv over the log"_s,
         {u"sh"_s, u"-c"_s, u"cp --reflink=never \"$1\" \"$2\" && sync \"$2\" && mv \"$2\" \"$1\""_s, u"sh"_s,
          log, copy},
         {}, {}, 0},
        {u"cat block log > tmp && mv tmp log"_s,
         {u"sh"_s, u"-c"_s, u"cat \"$1\" \"$2\" > \"$3\" && mv \"$3\" \"$2\""_s, u"sh"_s, block, log, catTemp},
         {}, {}, blockBytes.size()},
    };
#ifdef BENCH_NOSYNC_LIBRARY
    methods.insert(2, {u"repair, syncs skipped"_s, {self, u"repair-once"_s, folder, log},
                       {inState, u"LD_PRELOAD="_s + QString::fromLocal8Bit(BENCH_NOSYNC_LIBRARY)}, {},
                       blockBytes.size()});
#endif

    // Repairs are timed to the moment "修正しました" would show; the whole
    // process, to its end, is told apart.
    const QString WholeProcess = u" (whole process)"_s;
    QMap<QString, QList<double>> times;
    QMap<QString, long> peak;
    QMap<QString, qint64> expectedSizes{{log, size}, {linkedLog, size}};
    for (int round = 0; round < rounds; ++round) {
        for (qsizetype k = 0; k < methods.size(); ++k) {
            // Each round starts with another method, so none always runs
            // right after the same neighbour.
            const Method &method = methods[(k + round) % methods.size()];
            bench::syncAll();
            const bool isRepair = method.command.value(1) == u"repair-once"_s;
            const bench::Run run = bench::runProgram(method.command, method.environment,
                                                     isRepair ? repairOutput : QString());
            times[method.name].append(run.seconds);
            if (isRepair) {
                QFile output(repairOutput);
                const QList<QByteArray> lines = output.open(QIODevice::ReadOnly) ? output.readAll().split('\n')
                                                                                 : QList<QByteArray>();
                times[method.name].last() = bench::secondsSince(run.started, lines.value(0).toLongLong());
                times[method.name + WholeProcess].append(run.seconds);
                peak[method.name] = std::max(peak.value(method.name), lines.value(1).toLong());
            }
            expectedSizes[method.grownLog.isEmpty() ? log : method.grownLog] += method.growth;
            if (!method.leftover.isEmpty()) {
                bench::syncAll();
                QFile::remove(method.leftover);
            }
        }
        std::printf("round %d of %d done\n", round + 1, rounds);
        std::fflush(stdout);
    }
    QMap<QString, qint64> finalSizes;
    for (const QString &path : {log, linkedLog, secondName})
        finalSizes[path] = QFileInfo(path).size();
    const bool stateFolderEmpty = QDir(stateHome + u"/zeved"_s).entryList(QDir::AllEntries | QDir::NoDotAndDotDot
                                                                          | QDir::Hidden).isEmpty();
    if (!ownFolder) {
        for (const QString &path : {log, linkedLog, secondName, block, repairOutput, dir.filePath(u"Temp.txt"_s)})
            QFile::remove(path);
        QDir(stateHome).removeRecursively();
    }
    expectedSizes[secondName] = expectedSizes[linkedLog];
    for (auto it = expectedSizes.cbegin(); it != expectedSizes.cend(); ++it) {
        if (finalSizes[it.key()] != it.value()) {
            std::fprintf(stderr, "%s has %lld bytes, expected %lld\n", qPrintable(it.key()),
                         static_cast<long long>(finalSizes[it.key()]), static_cast<long long>(it.value()));
            return 1;
        }
    }
    if (!stateFolderEmpty) {
        std::fprintf(stderr, "the repairs left files in the state folder\n");
        return 1;
    }

    std::printf("\n%s log, %d rounds, medians in milliseconds\n", qPrintable(bench::describeSize(size)), rounds);
    std::printf("  %-36s %9s %9s %9s %10s\n", "", "median", "min", "max", "peak MiB");
    for (const Method &method : methods) {
        for (const QString &name : {method.name, method.name + WholeProcess}) {
            const QList<double> &t = times[name];
            if (t.isEmpty())
                continue;
            std::printf("  %-36s %9.1f %9.1f %9.1f", qPrintable(name), 1e3 * bench::median(t),
                        1e3 * *std::min_element(t.begin(), t.end()), 1e3 * *std::max_element(t.begin(), t.end()));
            if (peak.contains(name))
                std::printf(" %10.1f", peak[name] / 1024.0);
            std::printf("\n");
        }
    }
    // Like for like: the time to the message against a copy made as durable,
    // which has freed nothing yet; the whole process, which includes freeing
    // the old log's blocks, against the peers that replace the log with mv
    // and so free them too.
    const double repair = bench::median(times[u"repair"_s]);
    const double repairWhole = bench::median(times[u"repair"_s + WholeProcess]);
    const double cp = bench::median(times[u"cp"_s]);
    const double cpSync = bench::median(times[u"cp + sync of the copy"_s]);
    const double cpSyncMove = bench::median(times[u"cp + sync + mv over the log"_s]);
    const double catMove = bench::median(times[u"cat block log > tmp && mv tmp log"_s]);
    const double repairMiB = std::max(peak[u"repair"_s], peak[u"repair in place"_s]) / 1024.0;
    const double inPlace = bench::median(times[u"repair in place"_s]);
    const double inPlaceWhole = bench::median(times[u"repair in place"_s + WholeProcess]);
    std::printf("\n  repair / cp                               %6.3f\n", repair / cp);
    std::printf("  repair / (cp + sync)                      %6.3f   (target at most 1.05: the copy made as durable "
                "as the repair's, timed to the message)\n",
                repair / cpSync);
    std::printf("  repair, whole process / cat-and-move     %6.3f   (target below 1)\n", repairWhole / catMove);
    std::printf("  repair, whole process / (cp + sync + mv) %6.3f   (the same durable replacement of the log, "
                "with cp)\n",
                repairWhole / cpSyncMove);
    std::printf("  repair in place / (cp + sync)             %6.3f   (the log copied aside, then rewritten)\n",
                inPlace / cpSync);
    std::printf("  repair in place / repair                  %6.3f   (in place against a new file in its place)\n",
                inPlace / repair);
    // At a small size what is left is the fixed cost: process start, notes,
    // syncs of the staging file, the notes and the folder.
    if (size <= (qint64(1) << 20)) {
        std::printf("  whole process above cp + sync             %6.1f ms (new file), %.1f ms (in place; target at most "
                    "15 ms)\n",
                    1e3 * (repairWhole - cpSync), 1e3 * (inPlaceWhole - cpSync));
    }
#ifdef BENCH_NOSYNC_LIBRARY
    const double noSync = bench::median(times[u"repair, syncs skipped"_s]);
    std::printf("  repair without syncs / cp                 %6.3f   (the same repair, fsync and writeback made no-ops)\n",
                noSync / cp);
#endif
    std::printf("  repair peak memory                        %6.1f MiB (target below 64 MiB)\n", repairMiB);
    return 0;
}
