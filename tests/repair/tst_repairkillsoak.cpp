// Repairs of a large log killed at random moments, by a rename and in place:
// after the program's next start the log is old or repaired, never anything
// between, and nothing is left beside it. A soak of a few minutes, labelled
// "slow" for CTest; tst_repairsweep kills a small repair before each of its
// file-system calls in turn.

#include "RepairFixture.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <limits>

#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace fixture;

namespace {

struct LogHashes
{
    qint64 oldSize = 0;
    QByteArray oldHash;
    // Of the log as a completed repair leaves it: the block, then the old bytes.
    QByteArray newHash;
};

LogHashes hashLog(const QString &path)
{
    LogHashes hashes;
    QCryptographicHash oldHash(QCryptographicHash::Md5);
    QCryptographicHash newHash(QCryptographicHash::Md5);
    newHash.addData(DefaultBlock);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return hashes;
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    for (qint64 got; (got = file.read(chunk.data(), chunk.size())) > 0;) {
        const QByteArrayView view(chunk.constData(), got);
        oldHash.addData(view);
        newHash.addData(view);
        hashes.oldSize += got;
    }
    hashes.oldHash = oldHash.result();
    hashes.newHash = newHash.result();
    return hashes;
}

// What the program does at its start, with the state folder under
// `stateHome`: its exit code, -1 where it crashed or did not finish.
int startUp(const QString &stateHome)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"XDG_STATE_HOME"_s, stateHome);
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(REPAIR_CHILD), {u"--restore"_s});
    if (!process.waitForFinished(120'000)) {
        process.kill();
        process.waitForFinished(10'000);
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

} // namespace

class TestRepairKillSoak : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void killedRepairLeavesOldOrNewLog_data();
    void killedRepairLeavesOldOrNewLog();
};

void TestRepairKillSoak::initTestCase()
{
    QVERIFY2(QFileInfo(QStringLiteral(REPAIR_CHILD)).isExecutable(), REPAIR_CHILD);
}

void TestRepairKillSoak::killedRepairLeavesOldOrNewLog_data()
{
    // A second hard link makes the repair rewrite the log in place.
    QTest::addColumn<bool>("inPlace");

    QTest::newRow("replaced by a rename") << false;
    QTest::newRow("rewritten in place, then put back at the start") << true;
}

void TestRepairKillSoak::killedRepairLeavesOldOrNewLog()
{
    QFETCH(bool, inPlace);

    // Large enough that a repair takes a while even on a fast disk.
    constexpr qint64 LogSize = 128 << 20;
    constexpr int Kills = 40;

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QDir root(dir.path());
    QVERIFY(root.mkdir(u"logs"_s) && root.mkdir(u"program"_s));
    const QString logFolder = root.filePath(u"logs"_s);
    const QString programFolder = root.filePath(u"program"_s);
    const QString stateHome = root.filePath(u"state"_s);
    const QString log = logFolder + u"/a.nylg"_s;
    const QStringList arguments = {programFolder, log};
    QVERIFY(writeBytes(log, randomBytes(LogSize, 1)));
    QStringList logFolderEntries = {u"a.nylg"_s};
    if (inPlace) {
        QCOMPARE(::link(QFile::encodeName(log).constData(), QFile::encodeName(logFolder + u"/b.nylg"_s).constData()), 0);
        logFolderEntries.append(u"b.nylg"_s);
    }

    const quint32 seed = qEnvironmentVariableIsSet("ZEVED_CRASH_SEED")
        ? quint32(qEnvironmentVariableIntValue("ZEVED_CRASH_SEED"))
        : QRandomGenerator::global()->generate();
    qInfo("kill moments from seed %u (set ZEVED_CRASH_SEED to repeat them)", seed);
    QRandomGenerator random(seed);

    LogHashes hashes = hashLog(log);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"XDG_STATE_HOME"_s, stateHome);
    const auto startRepair = [&](QProcess &process) {
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(REPAIR_CHILD), arguments);
        return process.waitForReadyRead(30'000) && process.readLine() == "started\n";
    };

    // Uncut repairs tell how long one takes; the first start of a program is
    // often the slowest, so the shorter of two counts.
    qint64 repairMicroseconds = std::numeric_limits<qint64>::max();
    for (int run = 0; run < 2; ++run) {
        QProcess process;
        QVERIFY(startRepair(process));
        QElapsedTimer clock;
        clock.start();
        QVERIFY(process.waitForFinished(120'000));
        repairMicroseconds = std::min(repairMicroseconds, clock.nsecsElapsed() / 1000);
        QCOMPARE(process.readAll(), QByteArray("ok\n"));
        const QByteArray repaired = hashes.newHash;
        hashes = hashLog(log);
        QCOMPARE(hashes.oldHash, repaired);
    }
    qInfo("one repair of %lld MiB takes %lld ms", LogSize >> 20, repairMicroseconds / 1000);

    int keptOld = 0;
    int madeNew = 0;
    for (int kill = 0; kill < Kills; ++kill) {
        // Some kills land after the repair has finished; most land in it.
        const qint64 delay = qint64(random.bounded(double(repairMicroseconds) * 1.2));
        QProcess process;
        QVERIFY(startRepair(process));
        QThread::usleep(quint64(delay));
        process.kill();
        QVERIFY(process.waitForFinished(30'000));
        // What the program does at its next start.
        QCOMPARE(startUp(stateHome), 0);

        QVERIFY(QFileInfo(log).isFile() && !QFileInfo(log).isSymLink());
        const qint64 size = QFileInfo(log).size();
        const QString moment = u"killed %1 µs after the start"_s.arg(delay);
        if (size == hashes.oldSize) {
            QVERIFY2(hashLog(log).oldHash == hashes.oldHash, qPrintable(moment + u": log changed"_s));
            ++keptOld;
        } else if (size == hashes.oldSize + DefaultBlock.size()) {
            const LogHashes now = hashLog(log);
            QVERIFY2(now.oldHash == hashes.newHash, qPrintable(moment + u": log half repaired"_s));
            hashes = now;
            ++madeNew;
        } else {
            QFAIL(qPrintable(moment + u": the log has %1 bytes, neither old (%2) nor new"_s.arg(size).arg(
                                          hashes.oldSize)));
        }
        // Nothing is left beside the log, nor in the state folder once the
        // start ran; the staging file stays in the program's folder.
        QVERIFY2(entries(logFolder) == logFolderEntries, qPrintable(moment + u": "_s + entries(logFolder).join(u' ')));
        const QStringList program = entries(programFolder);
        QVERIFY2(program.isEmpty() || program == QStringList{u"Temp.txt"_s},
                 qPrintable(moment + u": "_s + program.join(u' ')));
        QVERIFY2(entries(stateHome + u"/zeved"_s).isEmpty(),
                 qPrintable(moment + u": "_s + entries(stateHome + u"/zeved"_s).join(u' ')));
    }
    qInfo("%d kills left the old log, %d the repaired one", keptOld, madeNew);
}

QTEST_APPLESS_MAIN(TestRepairKillSoak)
#include "tst_repairkillsoak.moc"
