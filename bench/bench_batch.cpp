// Times a batch of dropped logs repaired through the window against a shell
// loop of "cat block f > tmp && mv tmp f" over the same number of fresh files,
// and compares the batch's peak memory for two batch sizes. See README.md.

#include "BenchSupport.h"

#include "DropHandle.h"
#include "HeaderBlock.h"
#include "RecordingDialogs.h"
#include "TForm1.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

QStringList logPaths(const QString &folder, qsizetype count)
{
    QStringList paths;
    paths.reserve(count);
    for (qsizetype i = 0; i < count; ++i)
        paths.append(QDir(folder).filePath(u"log%1.nylg"_s.arg(qlonglong(i), 5, 10, QLatin1Char('0'))));
    return paths;
}

// Fresh logs for every measurement: a repaired log would grow with each one.
bool makeLogs(const QStringList &paths, qint64 size, quint64 seed)
{
    for (const QString &path : paths) {
        if (!bench::writeRandomFile(path, size, seed++))
            return false;
    }
    bench::syncAll();
    return true;
}

// The batch in a process of its own, so that its peak memory is its own.
// Prints the seconds WMDropFiles took and the peak memory in KiB.
int batchOnce(int argc, char *argv[])
{
    // The positions match what runBatch passes: the logs' folder, the program folder, then the
    // count.
    const QString folder = QString::fromLocal8Bit(argv[2]);
    const QString programFolder = QString::fromLocal8Bit(argv[3]);
    const qsizetype count = QByteArray(argv[4]).toLongLong();
    // Must be set before QApplication is constructed, since that is when Qt picks its platform
    // plugin.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);

    RecordingDialogs dialogs;
    dialogs.confirmAnswer = true;
    TForm1 window(dialogs, programFolder);
    // The list of paths is built before the clock starts, so only the handling of the drop is
    // timed.
    DropHandle drop(logPaths(folder, count));

    const auto start = std::chrono::steady_clock::now();
    window.WMDropFiles(drop);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // The last dialog has to report the full count. Otherwise the child returns 1, on which
    // runProgram ends the whole benchmark, so the time of an incomplete batch never reaches the
    // medians.
    const QString expected = QString::number(count) + u"個のnylg・tmpファイルを修正しました"_s;
    if (dialogs.calls.isEmpty() || dialogs.calls.last() != RecordingDialogs::message(expected)) {
        std::fprintf(stderr, "the batch did not report %lld repaired logs\n", static_cast<long long>(count));
        return 1;
    }
    // runBatch splits this line at the single space and reads the fields by position, so nothing
    // else may go to standard output.
    std::printf("%.6f %ld\n", seconds, bench::peakResidentKiB());
    return 0;
}

// The first two figures are measured inside the child and read from its output; `process` is timed
// by the parent and so includes start-up and exit.
struct BatchRun
{
    double dropSeconds = 0;
    long peakKiB = 0;
    bench::Run process;
};

BatchRun runBatch(const QString &self, const QString &folder, const QString &programFolder,
                  qsizetype count, const QString &outputPath)
{
    BatchRun run;
    // Returns only if the child ended with status 0, and the output file is truncated at each
    // start, so the figures read below come from this run.
    run.process = bench::runProgram({self, u"batch-once"_s, folder, programFolder, QString::number(count)},
                                    {}, outputPath);
    QFile output(outputPath);
    if (output.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> figures = output.readAll().trimmed().split(' ');
        run.dropSeconds = figures.value(0).toDouble();
        run.peakKiB = figures.value(1).toLong();
    }
    return run;
}

// Samples the first and last log only: each must have grown by exactly the block's length and
// begin with the block. The list must not be empty, which main ensures by refusing counts below 2.
bool checkRepaired(const QStringList &paths, qint64 size, const QByteArray &block)
{
    for (const QString &path : {paths.first(), paths.last()}) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly) || file.size() != size + block.size()
            || file.read(block.size()) != block) {
            std::fprintf(stderr, "%s was not repaired\n", qPrintable(path));
            return false;
        }
    }
    return true;
}

void usage(const char *program)
{
    std::fprintf(stderr,
                 "usage: %s [--count 1000] [--size 100K] [--rounds 3] [--memory-count 10000] [--dir FOLDER]\n"
                 "  --count         logs in the timed batch, default 1000\n"
                 "  --size          size of each log (K, M, G suffixes), default 100K\n"
                 "  --rounds        measurements of each, default 3\n"
                 "  --memory-count  the larger batch whose peak memory is compared, default 10000\n"
                 "  --dir           folder to work in; default: a new folder beside this program\n",
                 program);
}

} // namespace

int main(int argc, char *argv[])
{
    // Comes before the QCoreApplication below because batchOnce creates a QApplication, and a
    // process can hold only one application object.
    if (argc == 5 && qstrcmp(argv[1], "batch-once") == 0)
        return batchOnce(argc, argv);

    QCoreApplication application(argc, argv);
    qsizetype count = 1000;
    qint64 size = 100 << 10;
    int rounds = 3;
    qsizetype memoryCount = 10000;
    QString folder;
    const QStringList arguments = QCoreApplication::arguments();
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        const QString value = arguments.value(i + 1);
        // An option in last place has no value after it, so a lone "--count" ends in the usage
        // text.
        if (i + 1 >= arguments.size()) {
            usage(argv[0]);
            return 2;
        }
        if (argument == u"--count"_s)
            count = value.toLongLong();
        else if (argument == u"--size"_s)
            size = bench::parseSize(value);
        else if (argument == u"--rounds"_s)
            rounds = value.toInt();
        else if (argument == u"--memory-count"_s)
            memoryCount = value.toLongLong();
        else if (argument == u"--dir"_s)
            folder = value;
        else {
            usage(argv[0]);
            return 2;
        }
        // Steps over the value; the loop's own increment then moves on to the next option.
        ++i;
    }
    // Also catches unreadable numbers: toLongLong() and toInt() give 0 for them and parseSize()
    // gives -1. Two logs are the least that count as a batch, as a single one is merely selected
    // in the window.
    if (count < 2 || size < 0 || rounds < 1 || memoryCount < 2) {
        usage(argv[0]);
        return 2;
    }

    // Stays null when --dir is given, which the clean-up tests. Otherwise its destructor removes
    // the whole folder when main returns.
    std::unique_ptr<QTemporaryDir> ownFolder;
    folder = benchFolder(folder, u"bench-batch"_s, ownFolder);
    if (folder.isEmpty())
        return 1;
    QDir dir(folder);
    dir.mkpath(u"logs"_s);
    dir.mkpath(u"program"_s);
    const QString logs = dir.filePath(u"logs"_s);
    const QString programFolder = dir.filePath(u"program"_s);
    const QString block = dir.filePath(u"block.txt"_s);
    const QString output = dir.filePath(u"batch-output.txt"_s);
    // One set of bytes serves both shell loops, as the file they prepend, and checkRepaired, as
    // the expected start of every contender's logs.
    const QByteArray blockBytes = headerBlockBytes(headerBlockLines(RepairSettings{}));
    {
        // The inner scope closes the file, and so flushes it, before a shell loop reads it.
        QFile file(block);
        if (!file.open(QIODevice::WriteOnly) || file.write(blockBytes) != blockBytes.size())
            return 1;
    }
    const QString self = QCoreApplication::applicationFilePath();
    const QStringList paths = logPaths(logs, count);
    // The second "sh" becomes $0, so the block is $1 and the scratch file $2; after "shift 2" only
    // the logs are left for "for f do". The scratch file lies in the same working folder as the
    // logs, so mv can rename it instead of copying.
    QStringList shellLoop = {u"sh"_s, u"-c"_s,
                             u"b=$1; t=$2; shift 2; for f do cat \"$b\" \"$f\" > \"$t\" && mv \"$t\" \"$f\"; done"_s,
                             u"sh"_s, block, dir.filePath(u"shell.tmp"_s)};
    shellLoop += paths;
    // The same made as durable as the repair: each new file on disk before
    // it replaces its log.
    QStringList durableLoop = {
        u"sh"_s, u"-c"_s,
        u"b=$1; t=$2; shift 2; for f do cat \"$b\" \"$f\" > \"$t\" && sync \"$t\" && mv \"$t\" \"$f\"; done"_s,
        u"sh"_s, block, dir.filePath(u"shell.tmp"_s)};
    durableLoop += paths;

    std::printf("%lld logs of %s in %s, %d rounds\n", static_cast<long long>(count),
                qPrintable(bench::describeSize(size)), qPrintable(folder), rounds);
    std::fflush(stdout);
    QList<double> dropTimes, processTimes, shellTimes, durableTimes;
    long batchPeak = 0;
    quint64 seed = 1;
    for (int round = 0; round < rounds; ++round) {
        // The starting contender rotates, so that none always runs first: round 0 goes batch,
        // shell, durable; round 1 shell, durable, batch; round 2 durable, batch, shell.
        for (int k = 0; k < 3; ++k) {
            if (!makeLogs(paths, size, seed))
                return 1;
            // makeLogs counts up its own copy of the seed, so it is advanced here: with 1000 logs
            // the first set uses 1 to 1000, the next starts at 1001.
            seed += count;
            switch ((k + round) % 3) {
            case 0: {
                const BatchRun run = runBatch(self, logs, programFolder, count, output);
                dropTimes.append(run.dropSeconds);
                processTimes.append(run.process.seconds);
                batchPeak = std::max(batchPeak, run.peakKiB);
                break;
            }
            case 1:
                shellTimes.append(bench::runProgram(shellLoop).seconds);
                break;
            default:
                durableTimes.append(bench::runProgram(durableLoop).seconds);
                break;
            }
            // Every contender passes the same check, outside the timed part.
            if (!checkRepaired(paths, size, blockBytes))
                return 1;
        }
        std::printf("round %d of %d done\n", round + 1, rounds);
        std::fflush(stdout);
    }

    // Runs once and stays out of the medians. Its logs overwrite those of the timed batch that
    // share their names.
    const QStringList memoryPaths = logPaths(logs, memoryCount);
    if (!makeLogs(memoryPaths, size, seed))
        return 1;
    const BatchRun large = runBatch(self, logs, programFolder, memoryCount, output);
    if (!checkRepaired(memoryPaths, size, blockBytes))
        return 1;

    if (!ownFolder) {
        // The larger count covers the names of both batches. The files go first because rmdir()
        // removes only empty folders, which also spares a given folder that holds anything else.
        for (const QString &path : logPaths(logs, std::max(count, memoryCount)))
            QFile::remove(path);
        for (const QString &path : {block, output, dir.filePath(u"program/Temp.txt"_s)})
            QFile::remove(path);
        dir.rmdir(u"logs"_s);
        dir.rmdir(u"program"_s);
    }

    const double drop = bench::median(dropTimes);
    const double process = bench::median(processTimes);
    const double shell = bench::median(shellTimes);
    const double durable = bench::median(durableTimes);
    std::printf("\n%lld logs of %s, medians in seconds\n", static_cast<long long>(count),
                qPrintable(bench::describeSize(size)));
    std::printf("  batch through the window (WMDropFiles)     %8.3f\n", drop);
    std::printf("  the same, whole process with start-up     %8.3f\n", process);
    std::printf("  shell loop of cat and mv (syncs nothing)  %8.3f\n", shell);
    std::printf("  shell loop of cat, sync and mv            %8.3f\n", durable);
    // Below 1 the batch is faster: 1.2 s against 3.0 s prints 0.400, within the target.
    std::printf("  batch / shell loop        %6.3f   (target at most 0.5)\n", drop / shell);
    std::printf("  whole process / shell     %6.3f\n", process / shell);
    std::printf("  batch / durable loop      %6.3f   (like for like: both put each log on disk)\n", drop / durable);
    // Seconds times 1000 over the count: 2 s for 1000 logs is 2 ms each.
    std::printf("  per log: batch %.3f ms, shell loop %.3f ms, durable loop %.3f ms\n", drop * 1000 / count,
                shell * 1000 / count, durable * 1000 / count);
    std::printf("\npeak memory of the batch process\n");
    // The highest peak of all rounds, turned from KiB into MiB: 51200 prints as 50.0. The larger
    // batch's figure comes from its single run.
    std::printf("  %6lld logs   %8.1f MiB\n", static_cast<long long>(count), batchPeak / 1024.0);
    std::printf("  %6lld logs   %8.1f MiB  (%.3f s in WMDropFiles)\n", static_cast<long long>(memoryCount),
                large.peakKiB / 1024.0, large.dropSeconds);
    return 0;
}
