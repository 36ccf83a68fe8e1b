// A repair where things go wrong: files it may not write, a process killed
// part-way, a disk that fills up. Each repair runs in a process of its own
// (repair_child), so that it can run as an unprivileged user or be killed.

#include "RepairFixture.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace fixture;

namespace {

// "nobody" and "nogroup": an account that permission bits apply to.
constexpr uid_t Nobody = 65534;
constexpr gid_t NoGroup = 65534;

const QString CannotCreateLog = u"ファイル %log を作成できません"_s;
const QString CannotCreateStaging = u"ファイル %staging を作成できません"_s;
const QString WriteError = u"ストリームへの書き込みエラー"_s;
// repair_child runs out of memory in its progress report when told to.
const QString Interrupted = u"メモリストリームの拡大中にメモリが足りなくなりました"_s;

enum class StagingState { Absent, ReadOnly, Writable };

struct ChildResult
{
    // The last line the child printed: "ok" or "error<TAB>text".
    QString outcome;
    int exitCode = -1;
    QString standardError;

    // The error text, empty after a successful repair.
    QString error() const { return outcome.startsWith(u"error\t"_s) ? outcome.mid(6) : QString(); }
};

ChildResult runChild(const QString &program, const QStringList &arguments, bool asNobody)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    if (asNobody) {
        process.setChildProcessModifier([] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(NoGroup) != 0 || ::setuid(Nobody) != 0) {
                static const char message[] = "cannot become uid 65534\n";
                [[maybe_unused]] const auto ignored = ::write(STDERR_FILENO, message, sizeof message - 1);
                ::_exit(126);
            }
        });
    }
    process.start();
    ChildResult result;
    if (!process.waitForFinished(120'000)) {
        result.standardError = u"did not finish: "_s + process.errorString();
        return result;
    }
    const QStringList lines = QString::fromUtf8(process.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    result.outcome = lines.value(lines.size() - 1);
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.standardError = QString::fromLocal8Bit(process.readAllStandardError());
    return result;
}

bool setMode(const QString &path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

ino_t inodeOf(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

// Writes until the file system is full.
bool fillUp(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    const QByteArray page(4096, 'f');
    while (::write(fd, page.constData(), page.size()) > 0) {
    }
    const bool full = errno == ENOSPC;
    ::close(fd);
    return full;
}

// A small memory-backed file system, unmounted whatever way the test ends.
class SmallDisk
{
public:
    SmallDisk(const QString &path, const char *options)
        : m_path(QFile::encodeName(path))
    {
        if (::mount("zeved-test", m_path.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options) == 0)
            m_mounted = true;
        else
            m_error = QString::fromLocal8Bit(std::strerror(errno));
    }
    ~SmallDisk()
    {
        if (m_mounted && ::umount2(m_path.constData(), 0) != 0)
            ::umount2(m_path.constData(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    bool isMounted() const { return m_mounted; }
    QString error() const { return m_error; }

private:
    QByteArray m_path;
    bool m_mounted = false;
    QString m_error;
};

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

} // namespace

class TestRepairSafety : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void asUnprivilegedUser_data();
    void asUnprivilegedUser();
    void killedRepairLeavesOldOrNewLog();
    void fullDisk_data();
    void fullDisk();

private:
    // A folder every user may enter, holding a copy of repair_child that
    // every user may run: the build folder may be closed to others.
    std::unique_ptr<QTemporaryDir> m_shared;
    QString m_sharedChild;
    // Why repairs cannot run as another user here; empty when they can.
    QString m_noOtherUser;

    std::unique_ptr<QTemporaryDir> sharedCaseFolder();
};

void TestRepairSafety::initTestCase()
{
    QVERIFY2(QFileInfo(QStringLiteral(REPAIR_CHILD)).isExecutable(), REPAIR_CHILD);
    if (::geteuid() != 0) {
        m_noOtherUser = u"running as uid %1: only root can start a repair as uid 65534"_s.arg(::geteuid());
        return;
    }
    m_shared = std::make_unique<QTemporaryDir>();
    QVERIFY(m_shared->isValid());
    QVERIFY(setMode(m_shared->path(), 0755));
    m_sharedChild = m_shared->filePath(u"repair_child"_s);
    QVERIFY(QFile::copy(QStringLiteral(REPAIR_CHILD), m_sharedChild));
    QVERIFY(setMode(m_sharedChild, 0755));
    // Without arguments the child only prints its usage: this tells whether
    // it can run as uid 65534 at all.
    const ChildResult probe = runChild(m_sharedChild, {}, true);
    if (probe.exitCode != 2)
        m_noOtherUser = u"repair_child cannot run as uid 65534 (exit %1): %2"_s.arg(probe.exitCode)
                            .arg(probe.standardError.trimmed());
}

std::unique_ptr<QTemporaryDir> TestRepairSafety::sharedCaseFolder()
{
    auto folder = std::make_unique<QTemporaryDir>(m_shared->filePath(u"case-XXXXXX"_s));
    if (!folder->isValid() || !setMode(folder->path(), 0755))
        return {};
    return folder;
}

void TestRepairSafety::asUnprivilegedUser_data()
{
    QTest::addColumn<bool>("logFolderWritable");
    QTest::addColumn<int>("logMode");
    QTest::addColumn<bool>("programFolderWritable");
    QTest::addColumn<StagingState>("stagingBefore");
    QTest::addColumn<qint64>("oldSize");
    // %log and %staging stand for the paths; empty when the repair succeeds.
    QTest::addColumn<QString>("error");
    // Whether the log is still the same file afterwards, rather than a new
    // one renamed over it.
    QTest::addColumn<bool>("sameFile");

    // The progress report after which the repair is made to fail; 0: none.
    QTest::addColumn<int>("interruptAfter");

    const auto row = [](const char *name, bool logFolderWritable, int logMode, bool programFolderWritable,
                        StagingState staging, qint64 oldSize, const QString &error, bool sameFile,
                        int interruptAfter = 0) {
        QTest::newRow(name) << logFolderWritable << logMode << programFolderWritable << staging << oldSize
                            << error << sameFile << interruptAfter;
    };
    const qint64 severalChunks = (5 << 20) / 2 + 13;
    row("writable log in a writable folder is replaced", true, 0666, true, StagingState::Absent, 5000, {},
        false);
    row("read-only log", true, 0444, true, StagingState::Absent, 5000, CannotCreateLog, true);
    row("read-only staging file", true, 0666, true, StagingState::ReadOnly, 5000, CannotCreateStaging, true);
    row("program folder not writable", true, 0666, false, StagingState::Absent, 5000, CannotCreateStaging,
        true);
    row("program folder not writable, staging file writable", true, 0666, false, StagingState::Writable, 5000,
        {}, false);
    row("log folder not writable: empty log rewritten in place", false, 0666, true, StagingState::Absent, 0,
        {}, true);
    row("log folder not writable: log shorter than the block", false, 0666, true, StagingState::Absent, 50, {},
        true);
    row("log folder not writable: log of exactly one chunk", false, 0666, true, StagingState::Absent, 1 << 20,
        {}, true);
    row("log folder not writable: one byte over a chunk", false, 0666, true, StagingState::Absent,
        (1 << 20) + 1, {}, true);
    row("log folder not writable: several chunks", false, 0666, true, StagingState::Absent, severalChunks, {},
        true);
    row("log folder not writable and log read-only", false, 0444, true, StagingState::Absent, 5000,
        CannotCreateLog, true);
    // A failure part-way through the copy leaves the log as it was, whichever
    // way it is being rewritten.
    row("failure part-way through a replacement", true, 0666, true, StagingState::Absent, severalChunks,
        Interrupted, true, 2);
    row("failure after the first chunk moved in place", false, 0666, true, StagingState::Absent, severalChunks,
        Interrupted, true, 1);
    row("failure after two chunks moved in place", false, 0666, true, StagingState::Absent, severalChunks,
        Interrupted, true, 2);
    row("failure after every chunk moved in place, before the block", false, 0666, true, StagingState::Absent,
        severalChunks, Interrupted, true, 3);
}

void TestRepairSafety::asUnprivilegedUser()
{
    QFETCH(bool, logFolderWritable);
    QFETCH(int, logMode);
    QFETCH(bool, programFolderWritable);
    QFETCH(StagingState, stagingBefore);
    QFETCH(qint64, oldSize);
    QFETCH(QString, error);
    QFETCH(bool, sameFile);
    QFETCH(int, interruptAfter);

    if (!m_noOtherUser.isEmpty())
        QSKIP(qPrintable(m_noOtherUser));
    const auto root = sharedCaseFolder();
    QVERIFY(root);
    const QDir dir(root->path());
    QVERIFY(dir.mkdir(u"logs"_s) && dir.mkdir(u"program"_s));
    const QString logFolder = dir.filePath(u"logs"_s);
    const QString programFolder = dir.filePath(u"program"_s);
    const QString log = logFolder + u"/a.nylg"_s;
    const QString staging = programFolder + u"/Temp.txt"_s;

    // Everything belongs to root; only the mode bits let uid 65534 in.
    const QByteArray old = randomBytes(oldSize, 3);
    QVERIFY(writeBytes(log, old));
    QVERIFY(setMode(log, mode_t(logMode)));
    if (stagingBefore != StagingState::Absent) {
        QVERIFY(writeBytes(staging, "junk"));
        QVERIFY(setMode(staging, stagingBefore == StagingState::ReadOnly ? 0444 : 0666));
    }
    QVERIFY(setMode(logFolder, logFolderWritable ? 0777 : 0555));
    QVERIFY(setMode(programFolder, programFolderWritable ? 0777 : 0555));
    const ino_t inodeBefore = inodeOf(log);

    QStringList arguments = {programFolder, log};
    if (interruptAfter > 0)
        arguments = QStringList{u"--interrupt-after"_s, QString::number(interruptAfter)} + arguments;
    const ChildResult result = runChild(m_sharedChild, arguments, true);
    QVERIFY2(result.exitCode == 0 || result.exitCode == 1, qPrintable(result.standardError));

    QCOMPARE(result.error(), QString(error).replace(u"%log"_s, log).replace(u"%staging"_s, staging));
    QCOMPARE(readBytes(log), error.isEmpty() ? DefaultBlock + old : old);
    QCOMPARE(inodeOf(log) == inodeBefore, sameFile);
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(log).constData(), &info), 0);
    QCOMPARE(int(info.st_mode & 07777), logMode);
    QCOMPARE(entries(logFolder), QStringList{u"a.nylg"_s});

    if (error == CannotCreateStaging) {
        if (stagingBefore == StagingState::Absent)
            QVERIFY(!QFileInfo::exists(staging));
        else
            QCOMPARE(readBytes(staging), QByteArray("junk"));
    } else {
        QCOMPARE(readBytes(staging), DefaultBlock);
    }
}

void TestRepairSafety::killedRepairLeavesOldOrNewLog()
{
    // Large enough that a repair takes a while even on a fast disk.
    constexpr qint64 LogSize = 128 << 20;
    constexpr int Kills = 16;

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString log = dir.filePath(u"a.nylg"_s);
    const QStringList arguments = {dir.path(), log};
    QVERIFY(writeBytes(log, randomBytes(LogSize, 1)));

    const quint32 seed = qEnvironmentVariableIsSet("ZEVED_CRASH_SEED")
        ? quint32(qEnvironmentVariableIntValue("ZEVED_CRASH_SEED"))
        : QRandomGenerator::global()->generate();
    qInfo("kill moments from seed %u (set ZEVED_CRASH_SEED to repeat them)", seed);
    QRandomGenerator random(seed);

    LogHashes hashes = hashLog(log);
    const auto startRepair = [&](QProcess &process) {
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
    }
    qInfo("%d kills left the old log, %d the repaired one", keptOld, madeNew);
}

void TestRepairSafety::fullDisk_data()
{
    QTest::addColumn<bool>("logOnSmallDisk");
    QTest::addColumn<bool>("stagingOnSmallDisk");
    // Fill the disk up before the repair starts.
    QTest::addColumn<bool>("filled");
    QTest::addColumn<qint64>("oldSize");
    // As uid 65534, for whom the small disk's root folder is read-only, so
    // that the log is rewritten in place.
    QTest::addColumn<bool>("asNobody");

    QTest::newRow("the log fits but its repaired copy does not")
        << true << false << false << qint64(600 << 10) << false;
    QTest::newRow("staging file on a full disk") << false << true << true << qint64(5000) << false;
    // 128 pages exactly: the block needs a page more, and none is left.
    QTest::newRow("log rewritten in place on a full disk")
        << true << false << true << qint64(512 << 10) << true;
}

void TestRepairSafety::fullDisk()
{
    QFETCH(bool, logOnSmallDisk);
    QFETCH(bool, stagingOnSmallDisk);
    QFETCH(bool, filled);
    QFETCH(qint64, oldSize);
    QFETCH(bool, asNobody);

    if (::geteuid() != 0)
        QSKIP(qPrintable(u"running as uid %1: only root can mount a small tmpfs"_s.arg(::geteuid())));
    if (asNobody && !m_noOtherUser.isEmpty())
        QSKIP(qPrintable(m_noOtherUser));
    const auto root = sharedCaseFolder();
    QVERIFY(root);
    const QDir dir(root->path());
    QVERIFY(dir.mkdir(u"disk"_s) && dir.mkdir(u"elsewhere"_s));
    QVERIFY(setMode(dir.filePath(u"elsewhere"_s), 0777));
    const QString disk = dir.filePath(u"disk"_s);
    const SmallDisk smallDisk(disk, "size=1m,mode=0755");
    if (!smallDisk.isMounted())
        QSKIP(qPrintable(u"cannot mount a tmpfs here: "_s + smallDisk.error()));

    const QString logFolder = dir.filePath(logOnSmallDisk ? u"disk"_s : u"elsewhere"_s);
    const QString programFolder = dir.filePath(stagingOnSmallDisk ? u"disk"_s : u"elsewhere"_s);
    const QString log = logFolder + u"/a.nylg"_s;
    const QByteArray old = randomBytes(oldSize, 4);
    QVERIFY(writeBytes(log, old));
    QVERIFY(setMode(log, 0666));
    const QStringList diskBefore = entries(disk) + (filled ? QStringList{u"filler"_s} : QStringList{});
    if (filled)
        QVERIFY(fillUp(disk + u"/filler"_s));

    const ChildResult result = runChild(asNobody ? m_sharedChild : QStringLiteral(REPAIR_CHILD),
                                        {programFolder, log}, asNobody);
    QVERIFY2(result.exitCode == 1, qPrintable(result.outcome + result.standardError));

    QCOMPARE(result.error(), WriteError);
    QCOMPARE(readBytes(log), old);
    // No temporary file is left on the disk; an emptied staging file may be.
    QStringList diskAfter = entries(disk);
    diskAfter.removeOne(u"Temp.txt"_s);
    QCOMPARE(diskAfter, diskBefore);
}

QTEST_APPLESS_MAIN(TestRepairSafety)
#include "tst_repairsafety.moc"
