// A rewrite in place on file systems that share blocks between files (XFS,
// btrfs), where the copy of the log's old bytes in the state folder is a
// clone of the log: it must hold the old bytes whatever happens to the log
// while that is rewritten. Each file system is a small image mounted on a
// loop device; where that cannot be done (not root, no loop devices, no
// mkfs for it) the rows are skipped, saying why.

#include "FileErrors.h"
#include "RepairFixture.h"
#include "RewriteSteps.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace fixture;
using RewriteSteps::Step;

namespace {

constexpr qsizetype LogSize = 8 << 20;

// An image of `megabytes` made with `mkfs` and mounted on a loop device over
// `folder`, unmounted when this goes.
class LoopMount
{
public:
    LoopMount(const QString &image, const QString &folder, const QString &type, int megabytes)
        : m_folder(folder)
    {
        if (::geteuid() != 0) {
            m_error = u"only root mounts a loop device"_s;
            return;
        }
        const QString mkfs = QStandardPaths::findExecutable(u"mkfs."_s + type, {u"/usr/sbin"_s, u"/sbin"_s});
        if (mkfs.isEmpty()) {
            m_error = u"mkfs."_s + type + u" is not installed"_s;
            return;
        }
        QFile file(image);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(qint64(megabytes) << 20)) {
            m_error = u"cannot make the image"_s;
            return;
        }
        file.close();
        if (!run(mkfs, {u"-q"_s, u"-f"_s, image}) || !run(u"mount"_s, {u"-o"_s, u"loop"_s, image, folder}))
            return;
        m_mounted = true;
    }
    ~LoopMount()
    {
        if (m_mounted && !run(u"umount"_s, {m_folder}))
            run(u"umount"_s, {u"-l"_s, m_folder});
    }
    LoopMount(const LoopMount &) = delete;
    LoopMount &operator=(const LoopMount &) = delete;

    bool isMounted() const { return m_mounted; }
    QString error() const { return m_error; }

private:
    bool run(const QString &program, const QStringList &arguments)
    {
        QProcess process;
        process.start(program, arguments);
        if (process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0) {
            return true;
        }
        m_error = program + u": "_s + QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
        return false;
    }

    QString m_folder;
    bool m_mounted = false;
    QString m_error;
};

// Writes until the file system takes no more, then gives `room` bytes back.
bool fillUp(const QString &path, qint64 room)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const QByteArray chunk(64 << 10, 'f');
    for (qsizetype size = chunk.size(); size >= 512; size /= 2) {
        while (::write(fd, chunk.constData(), size_t(size)) == size) {
        }
    }
    bool full = errno == ENOSPC;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    full = full && size > room && ::ftruncate(fd, size - room) == 0;
    ::fsync(fd);
    ::close(fd);
    return full;
}

struct ChildRun
{
    int exitCode = -1;
    QString output;
};

ChildRun runChild(const QStringList &arguments)
{
    QProcess child;
    child.start(QStringLiteral(REPAIR_CHILD), arguments);
    ChildRun run;
    if (!child.waitForFinished(120000)) {
        child.kill();
        child.waitForFinished();
        run.output = u"timed out"_s;
        return run;
    }
    run.exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    run.output = QString::fromUtf8(child.readAllStandardOutput() + child.readAllStandardError());
    return run;
}

// The old bytes of a log named in a message as kept in the state folder, or
// an empty array where the message names none.
QByteArray keptCopy(const QString &output, const QString &stateFolder)
{
    const qsizetype at = output.indexOf(stateFolder);
    if (at < 0)
        return {};
    QString path = output.mid(at);
    path.truncate(path.indexOf(u".nylg"_s) + 5);
    return readBytes(path);
}

} // namespace

class TestSharedBlocks : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void rewriteInPlace_data();
    void rewriteInPlace();
};

void TestSharedBlocks::rewriteInPlace_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("megabytes");
    // How the rewrite is ended: "" lets it finish, "kill" ends the process
    // with the log half rewritten (then a start runs), "room" leaves the disk
    // less free space than the log takes, "full" none.
    QTest::addColumn<QString>("ending");

    // XFS wants an image of 300 MB at least.
    for (const auto &[type, megabytes] : {std::pair{u"xfs"_s, 300}, std::pair{u"btrfs"_s, 128}}) {
        const QByteArray name = type.toUtf8();
        QTest::newRow(name + ": repaired") << type << megabytes << QString();
        QTest::newRow(name + ": killed half-way, put back by the next start") << type << megabytes << u"kill"_s;
        QTest::newRow(name + ": room for less than the log, the copy takes none and the rewrite stops")
            << type << megabytes << u"room"_s;
        QTest::newRow(name + ": full disk, refused") << type << megabytes << u"full"_s;
    }
}

void TestSharedBlocks::rewriteInPlace()
{
    QFETCH(QString, type);
    QFETCH(int, megabytes);
    QFETCH(QString, ending);

    // The image lies beside the build, on a disk rather than in memory.
    QTemporaryDir work(QCoreApplication::applicationDirPath() + u"/sharedblocks-XXXXXX"_s);
    QVERIFY(work.isValid());
    const QDir dir(work.path());
    QVERIFY(dir.mkdir(u"disk"_s));
    const QString disk = dir.filePath(u"disk"_s);
    const LoopMount mount(dir.filePath(u"image"_s), disk, type, megabytes);
    if (!mount.isMounted())
        QSKIP(qPrintable(u"cannot mount "_s + type + u" on a loop device here: "_s + mount.error()));

    // A second name keeps the log from being replaced by a new file: it is
    // rewritten in place, its copy made in a state folder on the same disk.
    QVERIFY(QDir(disk).mkpath(u"logs"_s) && QDir(disk).mkpath(u"state"_s));
    const QString log = disk + u"/logs/a.nylg"_s;
    const QString state = disk + u"/state"_s;
    const QByteArray old = randomBytes(LogSize, 7);
    QVERIFY(writeBytes(log, old));
    QCOMPARE(::link(QFile::encodeName(log).constData(), QFile::encodeName(disk + u"/logs/b.nylg"_s).constData()), 0);
    // The staging file goes elsewhere, so that a full disk stops the log's rewrite.
    const QString programFolder = dir.filePath(u"program"_s);
    QVERIFY(dir.mkdir(u"program"_s));
    if (ending == u"room"_s || ending == u"full"_s)
        QVERIFY(fillUp(disk + u"/filler"_s, ending == u"room"_s ? LogSize / 4 : 0));

    QStringList arguments{u"--state"_s, state};
    if (ending == u"kill"_s) {
        arguments += {u"--die-at-step"_s, QString::number(int(Step::PieceMoved)), u"--occurrence"_s, u"3"_s};
    }
    const ChildRun repair = runChild(arguments + QStringList{programFolder, log});

    if (ending.isEmpty()) {
        QVERIFY2(repair.exitCode == 0, qPrintable(repair.output));
        QCOMPARE(readBytes(log), DefaultBlock + old);
        QCOMPARE(readBytes(disk + u"/logs/b.nylg"_s), DefaultBlock + old);
        QCOMPARE(entries(state), QStringList());
        return;
    }
    if (ending == u"kill"_s) {
        QVERIFY2(repair.exitCode == -1, qPrintable(repair.output));
        QVERIFY(readBytes(log) != old);
        const ChildRun start = runChild({u"--state"_s, state, u"--restore"_s});
        QVERIFY2(start.exitCode == 0, qPrintable(start.output));
        QVERIFY2(start.output.contains(FileErrors::interruptedRepairUndone(log)), qPrintable(start.output));
        QCOMPARE(readBytes(log), old);
        QCOMPARE(entries(state), QStringList());
        return;
    }
    QVERIFY2(repair.exitCode == 1, qPrintable(repair.output));
    // With room for less than the log, a copy of its bytes would not fit and
    // would be refused naming the state folder: the shared copy fits, and the
    // rewrite, which takes a new block for each it writes, is what stops.
    if (ending == u"room"_s)
        QVERIFY2(repair.output.contains(FileErrors::writeError().text()), qPrintable(repair.output));
    // The log is put back, or where even that cannot be done now, the message
    // names the copy, which holds the old bytes, and the next start puts it
    // back once there is room.
    if (readBytes(log) == old) {
        QCOMPARE(entries(state), QStringList());
        return;
    }
    QCOMPARE(keptCopy(repair.output, state), old);
    QVERIFY(QFile::remove(disk + u"/filler"_s));
    const ChildRun start = runChild({u"--state"_s, state, u"--restore"_s});
    QVERIFY2(start.exitCode == 0, qPrintable(start.output));
    QCOMPARE(readBytes(log), old);
}

QTEST_GUILESS_MAIN(TestSharedBlocks)
#include "tst_sharedblocks.moc"
