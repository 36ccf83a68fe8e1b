// How a desktop's file manager sees the last steps a repair may end with.
// File managers keep their lists from GIO's folder monitor, not by reading
// the folder again: a step that GIO reports as the log renamed away or
// deleted makes the log vanish from the list, though its bytes are sound.
// Each row replaces a log by one way of ending, on the test's own folder,
// tmpfs, bindfs and sshfs, with a list kept in either of GIO's ways of
// telling moves, and asks whether the log is still listed with its new size.
// The steps are written here with the system's calls, not through the
// repair: these rows are facts about GIO and each file system.

#include "FileErrors.h"
#include "FolderMonitor.h"
#include "LogRewrite.h"
#include "RepairError.h"
#include "LinuxFixture.h"
#include "SshfsHome.h"

#include <QDir>
#include <QProcess>
#include <QThread>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace fixture;

namespace {

enum class Home { Local, Tmpfs, Bindfs, Sshfs, Fat };

enum class LastSteps {
    ExchangeThenUnlink,          // renameat2(new, log, RENAME_EXCHANGE), unlink(new)
    SecondNameThenRenameOver,    // link(log, old), rename(new, log), unlink(old)
    RenameOver,                  // rename(new, log)
    InPlace,                     // the log's own bytes written over, block first
    ExchangeUnlinkThenTouch,     // the exchange's steps, then utimensat(log)
    ExchangeUnlinkThenRoundTrip, // the exchange's steps, then rename(log, back), rename(back, log)
    RenameAwayThenRenameOver,    // rename(log, old), rename(new, log), unlink(old)
};

QString homeName(Home home)
{
    switch (home) {
    case Home::Local: return u"own folder"_s;
    case Home::Tmpfs: return u"tmpfs"_s;
    case Home::Bindfs: return u"bindfs"_s;
    case Home::Sshfs: return u"sshfs"_s;
    case Home::Fat: return u"a FAT stick"_s;
    }
    return {};
}

QString stepsName(LastSteps steps)
{
    switch (steps) {
    case LastSteps::ExchangeThenUnlink: return u"exchange, unlink"_s;
    case LastSteps::SecondNameThenRenameOver: return u"second name, rename over, unlink"_s;
    case LastSteps::RenameOver: return u"rename over"_s;
    case LastSteps::InPlace: return u"in place"_s;
    case LastSteps::ExchangeUnlinkThenTouch: return u"exchange, unlink, touch"_s;
    case LastSteps::ExchangeUnlinkThenRoundTrip: return u"exchange, unlink, rename away and back"_s;
    case LastSteps::RenameAwayThenRenameOver: return u"rename away, rename over, unlink"_s;
    }
    return {};
}

// Why GIO's list loses the log after these steps, or nothing where it keeps
// it. GIO tells an exchange as two moves, the new file to the log's name and
// the log to the new file's, so that the last event naming the log is a
// rename away from it, or in the other mode its deletion; the exchanged-out
// name is then deleted. A change to a name that is not listed does not list
// it again.
QString whyTheLogIsLost(LastSteps steps, FolderMonitor::Mode mode)
{
    const QString exchange = mode == FolderMonitor::Mode::Renames
        ? u"GIO reports the exchange as the new file renamed to the log, then the log renamed to the new file's name"_s
        : u"GIO reports the exchange as the log created, then deleted"_s;
    switch (steps) {
    case LastSteps::ExchangeThenUnlink:
        return exchange;
    case LastSteps::ExchangeUnlinkThenTouch:
        return exchange + u"; a change to a name no longer listed does not list it again"_s;
    default:
        return {};
    }
}

bool exchanges(LastSteps steps)
{
    return steps == LastSteps::ExchangeThenUnlink || steps == LastSteps::ExchangeUnlinkThenTouch
        || steps == LastSteps::ExchangeUnlinkThenRoundTrip;
}

QByteArray path(const QString &folder, const char *name)
{
    return QFile::encodeName(folder) + '/' + name;
}

// "" once the steps are done, else the call that failed and its error.
// A step a file system cannot take is told by its errno in `refused`.
QString endRepair(LastSteps steps, const QString &folder, const QByteArray &bytes, int &refused)
{
    const QByteArray log = path(folder, "log");
    const QByteArray fresh = path(folder, ".zeved-new");
    const QByteArray old = path(folder, ".zeved-old");
    const QByteArray back = path(folder, ".zeved-back");
    refused = 0;
    auto failed = [&](const char *call) {
        refused = errno;
        return QString::fromLatin1(call) + u": "_s + QString::fromLocal8Bit(std::strerror(errno));
    };

    if (steps == LastSteps::InPlace) {
        // As a rewrite in place writes: the block at the start, then the rest.
        const int fd = ::open(log.constData(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return failed("open");
        constexpr qsizetype Block = 4096;
        const bool written = ::pwrite(fd, bytes.constData(), Block, 0) == Block
            && ::pwrite(fd, bytes.constData() + Block, bytes.size() - Block, Block) == bytes.size() - Block
            && ::ftruncate(fd, bytes.size()) == 0 && ::fsync(fd) == 0;
        const QString error = written ? QString() : failed("pwrite");
        ::close(fd);
        return error;
    }

    if (!writeBytes(QFile::decodeName(fresh), bytes))
        return u"cannot write the new file"_s;
    switch (steps) {
    case LastSteps::ExchangeThenUnlink:
    case LastSteps::ExchangeUnlinkThenTouch:
    case LastSteps::ExchangeUnlinkThenRoundTrip:
        if (::renameat2(AT_FDCWD, fresh.constData(), AT_FDCWD, log.constData(), RENAME_EXCHANGE) != 0)
            return failed("renameat2(RENAME_EXCHANGE)");
        if (::unlink(fresh.constData()) != 0)
            return failed("unlink");
        if (steps == LastSteps::ExchangeUnlinkThenTouch
            && ::utimensat(AT_FDCWD, log.constData(), nullptr, 0) != 0)
            return failed("utimensat");
        if (steps == LastSteps::ExchangeUnlinkThenRoundTrip
            && (::rename(log.constData(), back.constData()) != 0 || ::rename(back.constData(), log.constData()) != 0))
            return failed("rename");
        return {};
    case LastSteps::SecondNameThenRenameOver:
        if (::link(log.constData(), old.constData()) != 0)
            return failed("link");
        if (::rename(fresh.constData(), log.constData()) != 0)
            return failed("rename");
        if (::unlink(old.constData()) != 0)
            return failed("unlink");
        return {};
    case LastSteps::RenameOver:
        if (::rename(fresh.constData(), log.constData()) != 0)
            return failed("rename");
        return {};
    case LastSteps::RenameAwayThenRenameOver:
        if (::rename(log.constData(), old.constData()) != 0 || ::rename(fresh.constData(), log.constData()) != 0)
            return failed("rename");
        if (::unlink(old.constData()) != 0)
            return failed("unlink");
        return {};
    case LastSteps::InPlace:
        break;
    }
    return u"no such steps"_s;
}

// The error of a lease refused, with what the kernel knew of the file and
// the locks and leases held on this machine, as /proc/locks shows them.
QString leaseRefused(int fd)
{
    const QString error = QString::fromLocal8Bit(std::strerror(errno));
    struct stat info {};
    ::fstat(fd, &info);
    return error + QString::asprintf(" (mode %o, inode %llu, %llu links); locks:\n", unsigned(info.st_mode),
                                     static_cast<unsigned long long>(info.st_ino),
                                     static_cast<unsigned long long>(info.st_nlink))
        + QString::fromLocal8Bit(readBytes(u"/proc/locks"_s));
}

QString shown(const QMap<QString, qint64> &list)
{
    QStringList lines;
    for (auto it = list.cbegin(); it != list.cend(); ++it)
        lines << it.key() + u' ' + QString::number(it.value());
    return lines.join(u", "_s);
}

// A FAT image on a loop device, as a USB stick is: no second names, no
// unnamed files. Where the kernel has no FAT, an exFAT image through its
// FUSE driver, which gives neither either. Unmounted when this goes.
class FatStick : public TestMount
{
public:
    FatStick(const QString &image, const QString &mountPoint)
        : TestMount(mountPoint)
    {
        QFile file(image);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(qint64(64) << 20)) {
            m_error = u"cannot make the image"_s;
            return;
        }
        file.close();
        const bool kernelFat = readBytes(u"/proc/filesystems"_s).contains("\tvfat\n");
        const QList<QStringList> commands = kernelFat
            ? QList<QStringList>{{u"mkfs.vfat"_s, u"-F"_s, u"32"_s, image},
                                 {u"mount"_s, u"-o"_s, u"loop,quiet"_s, image, mountPoint}}
            : QList<QStringList>{{u"mkfs.exfat"_s, image}};
        for (const QStringList &command : commands) {
            if (!run(command))
                return;
        }
        if (!kernelFat) {
            // The FUSE driver wants a block device: the image's loop device.
            if (!run({u"losetup"_s, u"--find"_s, u"--show"_s, image}))
                return;
            m_device = m_output.trimmed();
            if (!run({u"mount.exfat-fuse"_s, m_device, mountPoint}))
                return;
        }
        m_mounted = true;
    }
    ~FatStick()
    {
        if (m_mounted && ::umount2(m_path.constData(), 0) != 0)
            ::umount2(m_path.constData(), MNT_DETACH);
        m_mounted = false;
        // The driver lets go of the device a moment after the unmount.
        for (int attempt = 0; !m_device.isEmpty() && attempt < 50; ++attempt) {
            if (run({u"losetup"_s, u"--detach"_s, m_device}))
                break;
            QThread::msleep(100);
        }
    }

private:
    bool run(const QStringList &command)
    {
        QProcess process;
        process.start(command.first(), command.mid(1));
        if (process.waitForFinished(30'000) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0) {
            m_output = QString::fromLocal8Bit(process.readAllStandardOutput());
            return true;
        }
        m_error = command.first() + u": "_s + process.errorString() + u' '
            + QString::fromLocal8Bit(process.readAllStandardError());
        return false;
    }

    QString m_device;
    QString m_output;
};

// The folder a test works in, on the file system asked for: the test's own
// temporary folder, or one mounted over a folder in it.
class TestHome
{
public:
    TestHome(Home home, const QString &root)
    {
        const QString folder = root + u"/home"_s;
        QDir(root).mkpath(u"home"_s);
        switch (home) {
        case Home::Local:
            m_folder = folder;
            return;
        case Home::Tmpfs:
            if (::geteuid() != 0) {
                m_skip = u"tmpfs mounts need root here"_s;
                return;
            }
            m_mount = std::make_unique<TmpfsMount>(folder, 0, "size=64m");
            break;
        case Home::Bindfs:
            if (::geteuid() != 0) {
                m_skip = u"bindfs mounts need root here"_s;
                return;
            }
            QDir(root).mkpath(u"source"_s);
            m_mount = std::make_unique<BindfsMount>(root + u"/source"_s, folder);
            break;
        case Home::Fat:
            if (::geteuid() != 0) {
                m_skip = u"loop mounts need root here"_s;
                return;
            }
            // Held as what it is: it lets go of its loop device when it goes.
            m_fat = std::make_unique<FatStick>(root + u"/fat.img"_s, folder);
            if (!m_fat->isMounted())
                m_skip = u"no "_s + homeName(home) + u" here: "_s + m_fat->error();
            else
                m_folder = folder;
            return;
        case Home::Sshfs:
            m_sshfs = std::make_unique<SshfsHome>(root + u"/sshfs"_s);
            if (!m_sshfs->isMounted())
                m_skip = u"no sshfs home here: "_s + m_sshfs->error();
            else
                m_folder = m_sshfs->mountPoint();
            return;
        }
        if (!m_mount->isMounted())
            m_skip = u"no "_s + homeName(home) + u" here: "_s + m_mount->error();
        else
            m_folder = folder;
    }

    // Why there is no such home here, or nothing.
    QString skip() const { return m_skip; }
    QString folder() const { return m_folder; }

private:
    QString m_folder;
    QString m_skip;
    std::unique_ptr<TestMount> m_mount;
    std::unique_ptr<FatStick> m_fat;
    std::unique_ptr<SshfsHome> m_sshfs;
};

} // namespace

Q_DECLARE_METATYPE(Home)
Q_DECLARE_METATYPE(LastSteps)
Q_DECLARE_METATYPE(FolderMonitor::Mode)

class tst_ReplaceEvents : public QObject
{
    Q_OBJECT

private slots:
    void logStaysListed_data();
    void logStaysListed();
    void repairedLogStaysListed_data();
    void repairedLogStaysListed();
    void whatAnSshfsHomeShows();
};

void tst_ReplaceEvents::logStaysListed_data()
{
    QTest::addColumn<Home>("home");
    QTest::addColumn<LastSteps>("steps");
    QTest::addColumn<FolderMonitor::Mode>("mode");
    for (const Home home : {Home::Local, Home::Tmpfs, Home::Bindfs, Home::Sshfs})
        for (const LastSteps steps :
             {LastSteps::ExchangeThenUnlink, LastSteps::SecondNameThenRenameOver, LastSteps::RenameOver,
              LastSteps::InPlace, LastSteps::ExchangeUnlinkThenTouch, LastSteps::ExchangeUnlinkThenRoundTrip,
              LastSteps::RenameAwayThenRenameOver})
            for (const FolderMonitor::Mode mode : {FolderMonitor::Mode::Renames, FolderMonitor::Mode::Deletions})
                QTest::newRow(qPrintable(homeName(home) + u": "_s + stepsName(steps) + u", GIO "_s
                                         + FolderMonitor::modeName(mode)))
                    << home << steps << mode;
}

void tst_ReplaceEvents::logStaysListed()
{
    QFETCH(Home, home);
    QFETCH(LastSteps, steps);
    QFETCH(FolderMonitor::Mode, mode);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    TestHome test(home, root.path());
    if (!test.skip().isEmpty())
        QSKIP(qPrintable(test.skip()));
    const QString log = test.folder() + u"/log"_s;
    QVERIFY(writeBytes(log, randomBytes(6000, 1)));
    const QByteArray repaired = randomBytes(9000, 2);

    FolderMonitor monitor(test.folder(), mode);
    if (!monitor.start()) {
        if (monitor.unavailable())
            QSKIP(qPrintable(monitor.error()));
        QFAIL(qPrintable(monitor.error()));
    }
    int refused = 0;
    const QString error = endRepair(steps, test.folder(), repaired, refused);
    if (!error.isEmpty() && exchanges(steps) && (refused == EINVAL || refused == ENOSYS || refused == EOPNOTSUPP))
        QSKIP(qPrintable(homeName(home) + u" cannot exchange names, so no repair ends so there: "_s + error));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY2(monitor.stop(), qPrintable(monitor.error()));
    QCOMPARE(readBytes(log), repaired);

    const QString expected = u"log "_s + QString::number(repaired.size());
    const QString listed = shown(monitor.list());
    if (listed != expected)
        qInfo().noquote() << u"GIO's events:\n"_s + monitor.events();
    if (const QString lost = whyTheLogIsLost(steps, mode); !lost.isEmpty())
        QEXPECT_FAIL("", qPrintable(lost), Abort);
    QCOMPARE(listed, expected);
}

// The real repair, as a file manager that keeps its list from GIO's folder
// monitor sees it: once the repair has ended, the log is listed with its new
// size (or, refused, with its old one), in both of GIO's modes, whichever
// way the log was written: a new file renamed over it while the old log
// keeps a second name (a local disk, a FUSE home), the old log renamed aside
// first (FAT), or in place (a second hard link, under a lease).
void tst_ReplaceEvents::repairedLogStaysListed_data()
{
    QTest::addColumn<Home>("home");
    QTest::addColumn<bool>("hardLinked");
    QTest::addColumn<FolderMonitor::Mode>("mode");
    for (const Home home : {Home::Local, Home::Tmpfs, Home::Bindfs, Home::Sshfs, Home::Fat}) {
        for (const bool hardLinked : {false, true}) {
            // FAT gives no second name, and sshfs shows none.
            if (hardLinked && (home == Home::Fat || home == Home::Sshfs))
                continue;
            for (const FolderMonitor::Mode mode : {FolderMonitor::Mode::Renames, FolderMonitor::Mode::Deletions}) {
                QTest::newRow(qPrintable(homeName(home) + (hardLinked ? u", hard-linked"_s : QString())
                                         + u", GIO "_s + FolderMonitor::modeName(mode)))
                    << home << hardLinked << mode;
            }
        }
    }
}

void tst_ReplaceEvents::repairedLogStaysListed()
{
    QFETCH(Home, home);
    QFETCH(bool, hardLinked);
    QFETCH(FolderMonitor::Mode, mode);

    QTemporaryDir root;
    QTemporaryDir state;
    QVERIFY(root.isValid() && state.isValid());
    TestHome test(home, root.path());
    if (!test.skip().isEmpty())
        QSKIP(qPrintable(test.skip()));
    const QString log = test.folder() + u"/log.nylg"_s;
    const QByteArray old = randomBytes(6000, 3);
    QVERIFY(writeBytes(log, old));
    // The second name in a folder of its own, which the monitor does not see.
    QVERIFY(QDir(test.folder()).mkdir(u"other"_s));
    if (hardLinked) {
        QCOMPARE(::link(QFile::encodeName(log).constData(),
                        QFile::encodeName(test.folder() + u"/other/log.nylg"_s).constData()),
                 0);
    }
    const QByteArray block = "a block of the repair's own\r\n";

    FolderMonitor monitor(test.folder(), mode);
    if (!monitor.start()) {
        if (monitor.unavailable())
            QSKIP(qPrintable(monitor.error()));
        QFAIL(qPrintable(monitor.error()));
    }
    QString error;
    try {
        prependToFile(log, block, state.filePath(u"zeved"_s));
    } catch (const RepairError &thrown) {
        error = thrown.text();
    }
    QVERIFY2(monitor.stop(), qPrintable(monitor.error()));
    // In place on a FUSE home, nothing holds other programs off: refused.
    const bool refused = hardLinked && home == Home::Bindfs;
    QCOMPARE(error, refused ? FileErrors::cannotCreate(log).text() : QString());
    QCOMPARE(readBytes(log), refused ? old : block + old);

    const QString expected = u"log.nylg "_s + QString::number(old.size() + (refused ? 0 : block.size()));
    QMap<QString, qint64> list = monitor.list();
    QVERIFY(list.remove(u"other"_s) == 1);
    const QString listed = shown(list);
    if (listed != expected)
        qInfo().noquote() << u"GIO's events:\n"_s + monitor.events();
    QCOMPARE(listed, expected);
}

// What an sshfs home answers to the calls a repair relies on, each against
// what the server's own file system shows, so that a change in sshfs or
// OpenSSH shows here first.
void tst_ReplaceEvents::whatAnSshfsHomeShows()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    SshfsHome sshfs(root.path());
    if (!sshfs.isMounted())
        QSKIP(qPrintable(u"no sshfs home here: "_s + sshfs.error()));
    const QByteArray log = path(sshfs.mountPoint(), "log");
    const QByteArray second = path(sshfs.mountPoint(), "second");
    const QByteArray logOnServer = path(sshfs.serverFolder(), "log");
    const QByteArray secondOnServer = path(sshfs.serverFolder(), "second");
    QVERIFY(writeBytes(QFile::decodeName(log), "before\n"));

    // A second name is made, and the server holds one file under both names,
    // but the mount shows two files of one link each.
    QVERIFY2(::link(log.constData(), second.constData()) == 0, std::strerror(errno));
    struct stat first {}, other {}, onServer {}, otherOnServer {};
    QVERIFY(::stat(log.constData(), &first) == 0 && ::stat(second.constData(), &other) == 0);
    QVERIFY(::stat(logOnServer.constData(), &onServer) == 0 && ::stat(secondOnServer.constData(), &otherOnServer) == 0);
    QCOMPARE(onServer.st_ino, otherOnServer.st_ino);
    QCOMPARE(onServer.st_nlink, nlink_t(2));
    QVERIFY(first.st_ino != other.st_ino);
    QCOMPARE(first.st_nlink, nlink_t(1));
    QCOMPARE(other.st_nlink, nlink_t(1));
    QVERIFY(::unlink(second.constData()) == 0);

    // Names cannot be exchanged; a rename that must not replace is refused as
    // it should be.
    const QByteArray fresh = path(sshfs.mountPoint(), "fresh");
    QVERIFY(writeBytes(QFile::decodeName(fresh), QByteArrayLiteral("fresh\n")));
    QCOMPARE(::renameat2(AT_FDCWD, fresh.constData(), AT_FDCWD, log.constData(), RENAME_EXCHANGE), -1);
    QCOMPARE(errno, EINVAL);
    QCOMPARE(::renameat2(AT_FDCWD, fresh.constData(), AT_FDCWD, log.constData(), RENAME_NOREPLACE), -1);
    QCOMPARE(errno, EEXIST);

    // A lease, where sshfs grants it, holds off this machine's programs
    // only: the server's writer below does not break it. Granted almost
    // always, but now and then refused with EINVAL on a file just written.
    const int holder = ::open(log.constData(), O_RDWR | O_CLOEXEC);
    QVERIFY(holder >= 0);
    const bool leased = ::fcntl(holder, F_SETLEASE, F_WRLCK) == 0;
    if (!leased)
        qInfo().noquote() << u"No lease on sshfs this time: "_s + leaseRefused(holder);

    // A line appended on the server: the mount goes on showing the size and
    // times it had, even to a statx that asks for fresh ones (sshfs answers
    // from its own cache of some 20 seconds).
    struct statx before {};
    QVERIFY(::statx(AT_FDCWD, log.constData(), 0, STATX_BASIC_STATS, &before) == 0);
    QCOMPARE(before.stx_mtime.tv_nsec, 0u);
    QThread::msleep(1100);
    {
        QFile appender(QFile::decodeName(logOnServer));
        QVERIFY(appender.open(QIODevice::WriteOnly | QIODevice::Append));
        QCOMPARE(appender.write("appended on the server\n"), 23);
    }
    if (leased) {
        QCOMPARE(::fcntl(holder, F_GETLEASE), F_WRLCK);
        QVERIFY(::fcntl(holder, F_SETLEASE, F_UNLCK) == 0);
    }
    ::close(holder);
    struct statx forced {};
    QVERIFY(::statx(AT_FDCWD, log.constData(), AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &forced) == 0);
    QCOMPARE(forced.stx_size, before.stx_size);
    QCOMPARE(forced.stx_mtime.tv_sec, before.stx_mtime.tv_sec);
    QCOMPARE(forced.stx_ctime.tv_sec, before.stx_ctime.tv_sec);
    QVERIFY(::stat(logOnServer.constData(), &onServer) == 0);
    QCOMPARE(quint64(onServer.st_size), before.stx_size + 23);

    // And a read through the mount ends where that old size does.
    QCOMPARE(readBytes(QFile::decodeName(log)).size(), qsizetype(before.stx_size));

    // No extended attributes: listing them is "not supported".
    char names[256];
    QCOMPARE(::listxattr(log.constData(), names, sizeof names), ssize_t(-1));
    QCOMPARE(errno, ENOTSUP);
}

QTEST_GUILESS_MAIN(tst_ReplaceEvents)
#include "tst_replaceevents.moc"
