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
    const QString copy = dir.filePath(u"copy.nylg"_s);
    const QString block = dir.filePath(u"block.txt"_s);
    const QString catTemp = dir.filePath(u"cat.tmp"_s);

    std::printf("making a %s log in %s (file system: %s)\n", qPrintable(bench::describeSize(size)),
                qPrintable(folder), qPrintable(fileSystemOf(folder)));
    std::fflush(stdout);
    if (!bench::writeRandomFile(log, size, 0x2545F4914F6CDD1DULL)) {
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
    QList<Method> methods = {
        {u"repair"_s, {self, u"repair-once"_s, folder, log}, {}, {}, blockBytes.size()},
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
    methods.insert(1, {u"repair, syncs skipped"_s, {self, u"repair-once"_s, folder, log},
                       {u"LD_PRELOAD="_s + QString::fromLocal8Bit(BENCH_NOSYNC_LIBRARY)}, {},
                       blockBytes.size()});
#endif

    // Repairs are timed to the moment "修正しました" would show; the whole
    // process, to its end, is told apart.
    const QString WholeProcess = u" (whole process)"_s;
    QMap<QString, QList<double>> times;
    QMap<QString, long> peak;
    qint64 expectedSize = size;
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
            expectedSize += method.growth;
            if (!method.leftover.isEmpty()) {
                bench::syncAll();
                QFile::remove(method.leftover);
            }
        }
        std::printf("round %d of %d done\n", round + 1, rounds);
        std::fflush(stdout);
    }
    const qint64 finalSize = QFileInfo(log).size();
    if (!ownFolder) {
        for (const QString &path : {log, block, repairOutput, dir.filePath(u"Temp.txt"_s)})
            QFile::remove(path);
    }
    if (finalSize != expectedSize) {
        std::fprintf(stderr, "the log has %lld bytes, expected %lld\n", static_cast<long long>(finalSize),
                     static_cast<long long>(expectedSize));
        return 1;
    }

    std::printf("\n%s log, %d rounds, medians in seconds\n", qPrintable(bench::describeSize(size)), rounds);
    std::printf("  %-36s %9s %9s %9s %10s\n", "", "median", "min", "max", "peak MiB");
    for (const Method &method : methods) {
        for (const QString &name : {method.name, method.name + WholeProcess}) {
            const QList<double> &t = times[name];
            if (t.isEmpty())
                continue;
            std::printf("  %-36s %9.3f %9.3f %9.3f", qPrintable(name), bench::median(t),
                        *std::min_element(t.begin(), t.end()), *std::max_element(t.begin(), t.end()));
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
    const double repairMiB = peak[u"repair"_s] / 1024.0;
    std::printf("\n  repair / cp                               %6.3f\n", repair / cp);
    std::printf("  repair / (cp + sync)                      %6.3f   (target at most 1.05: the copy made as durable "
                "as the repair's, timed to the message)\n",
                repair / cpSync);
    std::printf("  repair, whole process / cat-and-move     %6.3f   (target below 1)\n", repairWhole / catMove);
    std::printf("  repair, whole process / (cp + sync + mv) %6.3f   (the same durable replacement of the log, "
                "with cp)\n",
                repairWhole / cpSyncMove);
#ifdef BENCH_NOSYNC_LIBRARY
    const double noSync = bench::median(times[u"repair, syncs skipped"_s]);
    std::printf("  repair without syncs / cp                 %6.3f   (the same repair, fsync and writeback made no-ops)\n",
                noSync / cp);
#endif
    std::printf("  repair peak memory                        %6.1f MiB (target below 64 MiB)\n", repairMiB);
    return 0;
}
