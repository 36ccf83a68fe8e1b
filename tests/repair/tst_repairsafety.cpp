// A repair where things go wrong: files it may not write, a process killed
// part-way, a disk that fills up. Each repair runs in a process of its own
// (repair_child), so that it can run as an unprivileged user or be killed.

#include "LinuxFixture.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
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

// What the log is before the repair; each is made in a private folder.
enum class Kind {
    Plain,
    HardLinked,
    OtherOwner,
    SetUserId,
    ExtendedAttribute,
    Acl,
    ReadOnly,
    OthersInStickyFolder,
    InFolderTakingNoFile,
    GroupNotOurs,
    LongName,
    LongNameHardLinked,
    Fifo,
    CharacterDevice,
    LinkToDevice,
    Socket,
    Folder,
};

enum class Outcome { Replaced, InPlace, CannotOpen, CannotCreate };

struct ChildResult
{
    // The last line the child printed: "ok" or "error<TAB>text".
    QString outcome;
    int exitCode = -1;
    QString standardError;
    // What the child told its user, in order.
    QStringList messages;

    // The error text, empty after a successful repair.
    QString error() const { return outcome.startsWith(u"error\t"_s) ? outcome.mid(6) : QString(); }
};

// The child's state folder: never the user's own.
ChildResult runChild(const QString &program, const QStringList &arguments, bool asNobody,
                     const QString &stateHome = {})
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"XDG_STATE_HOME"_s, stateHome.isEmpty() ? u"/nonexistent/state"_s : stateHome);
    process.setProcessEnvironment(environment);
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
        // Ended here, with a bounded wait, rather than left to the object's end.
        process.kill();
        process.waitForFinished(10'000);
        return result;
    }
    const QStringList lines = QString::fromUtf8(process.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    result.outcome = lines.value(lines.size() - 1);
    for (const QString &line : lines) {
        if (line.startsWith(u"message\t"_s))
            result.messages.append(line.mid(8));
    }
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

// A state home every user may write in, inside the case's folder.
QString openStateHome(const QDir &caseFolder)
{
    caseFolder.mkdir(u"state"_s);
    const QString path = caseFolder.filePath(u"state"_s);
    ::chmod(QFile::encodeName(path).constData(), 0777);
    return path;
}

// An access ACL granting uid 65534 read and write, as setfacl -m u:nobody:rw
// writes it: a version word, then (tag, permissions, id) entries.
QByteArray aclGrantingNobody()
{
    struct Entry { quint16 tag; quint16 permissions; quint32 id; };
    const Entry entries[] = {{0x01, 6, 0xFFFFFFFF}, {0x02, 6, Nobody}, {0x04, 4, 0xFFFFFFFF},
                             {0x10, 6, 0xFFFFFFFF}, {0x20, 4, 0xFFFFFFFF}};
    QByteArray value;
    const quint32 version = 2;
    value.append(reinterpret_cast<const char *>(&version), sizeof version);
    for (const Entry &entry : entries) {
        value.append(reinterpret_cast<const char *>(&entry.tag), 2);
        value.append(reinterpret_cast<const char *>(&entry.permissions), 2);
        value.append(reinterpret_cast<const char *>(&entry.id), 4);
    }
    return value;
}

// Every extended attribute of a file, name and value, sorted by name.
QMap<QByteArray, QByteArray> attributesOf(const QString &path)
{
    QMap<QByteArray, QByteArray> attributes;
    const QByteArray file = QFile::encodeName(path);
    QByteArray names(4096, '\0');
    const ssize_t length = ::llistxattr(file.constData(), names.data(), names.size());
    for (const QByteArray &name : names.left(std::max<ssize_t>(length, 0)).split('\0')) {
        if (name.isEmpty())
            continue;
        QByteArray value(4096, '\0');
        const ssize_t size = ::lgetxattr(file.constData(), name.constData(), value.data(), value.size());
        attributes.insert(name, value.left(std::max<ssize_t>(size, 0)));
    }
    return attributes;
}

bool makeSocket(const QString &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = QFile::encodeName(path);
    if (fd < 0 || size_t(bytes.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, bytes.constData(), size_t(bytes.size()));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

} // namespace

class TestRepairSafety : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void asUnprivilegedUser_data();
    void asUnprivilegedUser();
    void fullDisk_data();
    void fullDisk();
    void rewriteDecision_data();
    void rewriteDecision();
    void twoInstancesShareTheProgramFolder();
    void inPlaceRewriteKilledIsRestoredAtStart_data();
    void inPlaceRewriteKilledIsRestoredAtStart();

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
    // Whether the log is the repairing user's own, else root's: only its
    // owner is granted a lease, which holds other programs off it.
    QTest::addColumn<bool>("ownLog");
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

    const auto row = [](const char *name, bool logFolderWritable, int logMode, bool ownLog,
                        bool programFolderWritable, StagingState staging, qint64 oldSize, const QString &error,
                        bool sameFile, int interruptAfter = 0) {
        QTest::newRow(name) << logFolderWritable << logMode << ownLog << programFolderWritable << staging
                            << oldSize << error << sameFile << interruptAfter;
    };
    // A read-only installation: the staging file goes to the user's state folder.
    const qint64 severalChunks = (5 << 20) / 2 + 13;
    // Root's log: a new file could not be given that owner, and rewritten in
    // place nothing would hold other programs off it.
    row("another user's writable log: refused, untouched", true, 0666, false, true, StagingState::Absent, 5000,
        CannotCreateLog, true);
    row("the user's own log: replaced by a new file", true, 0666, true, true, StagingState::Absent, 5000, {},
        false);
    row("read-only log", true, 0444, false, true, StagingState::Absent, 5000, CannotCreateLog, true);
    row("read-only staging file", true, 0666, true, true, StagingState::ReadOnly, 5000, CannotCreateStaging, true);
    row("program folder not writable: staging file in the state folder", true, 0666, true, false,
        StagingState::Absent, 5000, {}, false);
    row("program folder not writable, its staging file writable: still the state folder", true, 0666, true, false,
        StagingState::Writable, 5000, {}, false);
    // The user's own log in a folder that takes no new file: in place, under
    // its lease.
    row("log folder not writable, another user's log: refused, untouched", false, 0666, false, true,
        StagingState::Absent, 5000, CannotCreateLog, true);
    row("log folder not writable: empty log rewritten in place", false, 0666, true, true, StagingState::Absent, 0,
        {}, true);
    row("log folder not writable: log shorter than the block", false, 0666, true, true, StagingState::Absent, 50,
        {}, true);
    row("log folder not writable: log of exactly one chunk", false, 0666, true, true, StagingState::Absent,
        1 << 20, {}, true);
    row("log folder not writable: one byte over a chunk", false, 0666, true, true, StagingState::Absent,
        (1 << 20) + 1, {}, true);
    row("log folder not writable: several chunks", false, 0666, true, true, StagingState::Absent, severalChunks,
        {}, true);
    row("log folder not writable and log read-only", false, 0444, true, true, StagingState::Absent, 5000,
        CannotCreateLog, true);
    // A failure part-way leaves the log as it was. In place, the log is first
    // copied to the state folder (three reports for this size), then
    // rewritten (three more).
    row("failure part-way through writing the new file", true, 0666, true, true, StagingState::Absent,
        severalChunks, Interrupted, true, 2);
    row("failure while the log is copied aside for an in-place rewrite", false, 0666, true, true,
        StagingState::Absent, severalChunks, Interrupted, true, 2);
    row("failure after the block and the first chunk were written in place", false, 0666, true, true,
        StagingState::Absent, severalChunks, Interrupted, true, 4);
    row("failure after the last chunk was written in place", false, 0666, true, true, StagingState::Absent,
        severalChunks, Interrupted, true, 6);
}

void TestRepairSafety::asUnprivilegedUser()
{
    QFETCH(bool, logFolderWritable);
    QFETCH(int, logMode);
    QFETCH(bool, ownLog);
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
    const QString stateHome = openStateHome(dir);
    const QString stateStaging = stateHome + u"/zeved/Temp.txt"_s;

    // Everything belongs to root but, where the row says so, the log; only
    // the mode bits let uid 65534 in.
    const QByteArray old = randomBytes(oldSize, 3);
    QVERIFY(writeBytes(log, old));
    QVERIFY(setMode(log, mode_t(logMode)));
    if (ownLog)
        QCOMPARE(::chown(QFile::encodeName(log).constData(), 65534, 65534), 0);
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
    const ChildResult result = runChild(m_sharedChild, arguments, true, stateHome);
    QVERIFY2(result.exitCode == 0 || result.exitCode == 1, qPrintable(result.standardError));

    QCOMPARE(result.error(), QString(error).replace(u"%log"_s, log).replace(u"%staging"_s, staging));
    QCOMPARE(readBytes(log), error.isEmpty() ? DefaultBlock + old : old);
    QCOMPARE(inodeOf(log) == inodeBefore, sameFile);
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(log).constData(), &info), 0);
    QCOMPARE(int(info.st_mode & 07777), logMode);
    QCOMPARE(entries(logFolder), QStringList{u"a.nylg"_s});

    if (error == CannotCreateStaging || !programFolderWritable) {
        if (stagingBefore == StagingState::Absent)
            QVERIFY(!QFileInfo::exists(staging));
        else
            QCOMPARE(readBytes(staging), QByteArray("junk"));
    } else {
        QCOMPARE(readBytes(staging), DefaultBlock);
    }
    QCOMPARE(readBytes(stateStaging), programFolderWritable ? QByteArray() : DefaultBlock);
    // No copy of the log is left behind, whether the repair worked or not.
    QCOMPARE(entries(stateHome + u"/zeved"_s), programFolderWritable ? QStringList() : QStringList{u"Temp.txt"_s});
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
    const TmpfsMount smallDisk(disk, 0, "size=1m,mode=0755");
    if (!smallDisk.isMounted())
        QSKIP(qPrintable(u"cannot mount a tmpfs here: "_s + smallDisk.error()));

    const QString logFolder = dir.filePath(logOnSmallDisk ? u"disk"_s : u"elsewhere"_s);
    const QString programFolder = dir.filePath(stagingOnSmallDisk ? u"disk"_s : u"elsewhere"_s);
    const QString log = logFolder + u"/a.nylg"_s;
    const QByteArray old = randomBytes(oldSize, 4);
    QVERIFY(writeBytes(log, old));
    QVERIFY(setMode(log, 0666));
    // In place, the log is its repairer's own: its owner is granted the lease.
    if (asNobody)
        QCOMPARE(::chown(QFile::encodeName(log).constData(), 65534, 65534), 0);
    const QStringList diskBefore = entries(disk) + (filled ? QStringList{u"filler"_s} : QStringList{});
    if (filled)
        QVERIFY(fillUp(disk + u"/filler"_s));

    const QString stateHome = openStateHome(dir);
    const ChildResult result = runChild(asNobody ? m_sharedChild : QStringLiteral(REPAIR_CHILD),
                                        {programFolder, log}, asNobody, stateHome);
    QVERIFY2(result.exitCode == 1, qPrintable(result.outcome + result.standardError));

    QCOMPARE(result.error(), WriteError);
    QCOMPARE(readBytes(log), old);
    // No temporary file is left on the disk; an emptied staging file may be.
    QStringList diskAfter = entries(disk);
    diskAfter.removeOne(u"Temp.txt"_s);
    QCOMPARE(diskAfter, diskBefore);
    // The copy made for an in-place rewrite is gone once the log is put back.
    QCOMPARE(entries(stateHome + u"/zeved"_s), QStringList());
}

void TestRepairSafety::rewriteDecision_data()
{
    QTest::addColumn<Kind>("kind");
    // Repaired by uid 65534 rather than root.
    QTest::addColumn<bool>("asNobody");
    QTest::addColumn<Outcome>("outcome");

    QTest::newRow("own regular file: replaced") << Kind::Plain << false << Outcome::Replaced;
    QTest::newRow("name of 254 bytes: replaced, the temporary name is short")
        << Kind::LongName << false << Outcome::Replaced;
    QTest::newRow("other owner and group, repaired by root: replaced, both kept")
        << Kind::OtherOwner << false << Outcome::Replaced;
    QTest::newRow("set-user-ID bit: replaced, the bit kept") << Kind::SetUserId << false << Outcome::Replaced;
    QTest::newRow("extended attribute: replaced, attribute kept")
        << Kind::ExtendedAttribute << false << Outcome::Replaced;
    QTest::newRow("ACL with a named user: replaced, ACL and mask kept") << Kind::Acl << false << Outcome::Replaced;
    QTest::newRow("second hard link: in place, both names see the repair")
        << Kind::HardLinked << false << Outcome::InPlace;
    QTest::newRow("second hard link and a name of 254 bytes: in place")
        << Kind::LongNameHardLinked << false << Outcome::InPlace;
    QTest::newRow("another user's 0666 log in a sticky folder: no lease holds others off it, refused")
        << Kind::OthersInStickyFolder << true << Outcome::CannotCreate;
    QTest::newRow("folder takes no new file: in place") << Kind::InFolderTakingNoFile << true << Outcome::InPlace;
    QTest::newRow("own log of a group we are not in: in place") << Kind::GroupNotOurs << true << Outcome::InPlace;
    QTest::newRow("read-only log, root too: refused") << Kind::ReadOnly << false << Outcome::CannotCreate;
    QTest::newRow("read-only log, its owner: refused") << Kind::ReadOnly << true << Outcome::CannotCreate;
    QTest::newRow("FIFO: refused without waiting") << Kind::Fifo << false << Outcome::CannotOpen;
    QTest::newRow("character device: refused") << Kind::CharacterDevice << false << Outcome::CannotOpen;
    QTest::newRow("link to a character device: refused") << Kind::LinkToDevice << false << Outcome::CannotOpen;
    QTest::newRow("socket: refused") << Kind::Socket << false << Outcome::CannotOpen;
    QTest::newRow("folder: refused") << Kind::Folder << false << Outcome::CannotOpen;
}

void TestRepairSafety::rewriteDecision()
{
    QFETCH(Kind, kind);
    QFETCH(bool, asNobody);
    QFETCH(Outcome, outcome);

    if (::geteuid() != 0)
        QSKIP(qPrintable(u"running as uid %1: these cases need files of other users, made by root"_s.arg(::geteuid())));
    if (asNobody && !m_noOtherUser.isEmpty())
        QSKIP(qPrintable(m_noOtherUser));
    const auto root = sharedCaseFolder();
    QVERIFY(root);
    const QDir dir(root->path());
    QVERIFY(dir.mkdir(u"logs"_s) && dir.mkdir(u"program"_s));
    const QString logFolder = dir.filePath(u"logs"_s);
    const QString programFolder = dir.filePath(u"program"_s);
    QVERIFY(setMode(programFolder, 0777));
    const QString stateHome = openStateHome(dir);
    QString name = u"a.nylg"_s;
    if (kind == Kind::LongName || kind == Kind::LongNameHardLinked)
        name = QString(83, QChar(0x3042)) + u".nylg"_s;
    const QString log = logFolder + u'/' + name;
    const QByteArray logBytes = QFile::encodeName(log);
    const QByteArray old = randomBytes(5000, 21);

    QVERIFY(setMode(logFolder, 0777));
    switch (kind) {
    case Kind::Fifo:
        QCOMPARE(::mkfifo(logBytes.constData(), 0666), 0);
        break;
    case Kind::CharacterDevice:
    case Kind::LinkToDevice: {
        // Made here, never one under /dev: the same numbers as /dev/null.
        const QString node = kind == Kind::CharacterDevice ? log : logFolder + u"/null"_s;
        if (::mknod(QFile::encodeName(node).constData(), S_IFCHR | 0666, makedev(1, 3)) != 0)
            QSKIP(qPrintable(u"cannot make a device node here: "_s + QString::fromLocal8Bit(std::strerror(errno))));
        if (kind == Kind::LinkToDevice)
            QVERIFY(QFile::link(u"null"_s, log));
        break;
    }
    case Kind::Socket:
        QVERIFY(makeSocket(log));
        break;
    case Kind::Folder:
        QVERIFY(dir.mkdir(u"logs/"_s + name));
        break;
    default:
        QVERIFY(writeBytes(log, old));
        QVERIFY(setMode(log, 0644));
        break;
    }
    switch (kind) {
    case Kind::HardLinked:
    case Kind::LongNameHardLinked:
        QCOMPARE(::link(logBytes.constData(), QFile::encodeName(logFolder + u"/other.nylg"_s).constData()), 0);
        break;
    case Kind::OtherOwner:
        QCOMPARE(::chown(logBytes.constData(), Nobody, NoGroup), 0);
        QVERIFY(setMode(log, 0640));
        break;
    case Kind::SetUserId:
        QVERIFY(setMode(log, 04755));
        break;
    case Kind::ExtendedAttribute:
        if (::setxattr(logBytes.constData(), "user.origin", "chat", 4, 0) != 0)
            QSKIP(qPrintable(u"no user attributes on this file system: "_s + QString::fromLocal8Bit(std::strerror(errno))));
        break;
    case Kind::Acl: {
        const QByteArray acl = aclGrantingNobody();
        if (::setxattr(logBytes.constData(), "system.posix_acl_access", acl.constData(), size_t(acl.size()), 0) != 0)
            QSKIP(qPrintable(u"no ACLs on this file system: "_s + QString::fromLocal8Bit(std::strerror(errno))));
        break;
    }
    case Kind::ReadOnly:
        QVERIFY(setMode(log, 0444));
        if (asNobody)
            QCOMPARE(::chown(logBytes.constData(), Nobody, NoGroup), 0);
        break;
    case Kind::OthersInStickyFolder:
        QVERIFY(setMode(log, 0666));
        QVERIFY(setMode(logFolder, 01777));
        break;
    case Kind::InFolderTakingNoFile:
        QVERIFY(setMode(log, 0666));
        QVERIFY(setMode(logFolder, 0555));
        // Its own: only the owner is granted the lease that holds other
        // programs off it while it is rewritten in place.
        QCOMPARE(::chown(logBytes.constData(), Nobody, NoGroup), 0);
        break;
    case Kind::GroupNotOurs:
        QCOMPARE(::chown(logBytes.constData(), Nobody, 0), 0);
        break;
    default:
        break;
    }
    struct stat before {};
    QCOMPARE(::lstat(logBytes.constData(), &before), 0);
    const QMap<QByteArray, QByteArray> attributesBefore = attributesOf(log);
    const QStringList folderBefore = entries(logFolder);

    const ChildResult result = runChild(asNobody ? m_sharedChild : QStringLiteral(REPAIR_CHILD),
                                        {programFolder, log}, asNobody, stateHome);
    QVERIFY2(result.exitCode == 0 || result.exitCode == 1, qPrintable(result.outcome + result.standardError));

    const QString expectedError = outcome == Outcome::CannotOpen ? u"ファイル %log は開けません"_s
        : outcome == Outcome::CannotCreate                       ? CannotCreateLog
                                                                 : QString();
    QCOMPARE(result.error(), QString(expectedError).replace(u"%log"_s, log));
    struct stat after {};
    QCOMPARE(::lstat(logBytes.constData(), &after), 0);
    QCOMPARE(after.st_mode, before.st_mode);
    QCOMPARE(after.st_uid, before.st_uid);
    QCOMPARE(after.st_gid, before.st_gid);
    QCOMPARE(after.st_nlink, before.st_nlink);
    QCOMPARE(attributesOf(log), attributesBefore);
    QCOMPARE(entries(logFolder), folderBefore);
    QCOMPARE(entries(stateHome + u"/zeved"_s), QStringList());
    switch (outcome) {
    case Outcome::Replaced:
        QVERIFY(after.st_ino != before.st_ino);
        QCOMPARE(readBytes(log), DefaultBlock + old);
        break;
    case Outcome::InPlace:
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(readBytes(log), DefaultBlock + old);
        if (after.st_nlink > 1)
            QCOMPARE(readBytes(logFolder + u"/other.nylg"_s), DefaultBlock + old);
        break;
    case Outcome::CannotCreate:
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(readBytes(log), old);
        break;
    case Outcome::CannotOpen:
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_rdev, before.st_rdev);
        if (kind == Kind::LinkToDevice) {
            struct stat node {};
            QCOMPARE(::stat(logBytes.constData(), &node), 0);
            QVERIFY(S_ISCHR(node.st_mode));
        }
        break;
    }
}

void TestRepairSafety::twoInstancesShareTheProgramFolder()
{
    // Each instance repairs its own log this often, with its own width.
    constexpr int Repairs = 300;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString programFolder = dir.path();
    const QList<int> widths = {111, 222};
    QList<QString> logs;
    QList<QByteArray> blocks;
    std::vector<std::unique_ptr<QProcess>> instances;
    for (const int width : widths) {
        const QString log = dir.filePath(u"log-%1.nylg"_s.arg(width));
        QVERIFY(writeBytes(log, "old"));
        logs.append(log);
        auto process = std::make_unique<QProcess>();
        // Only one instance's pipes are read at a time, while the test waits
        // for it: the other's errors go straight to the test's own output
        // rather than fill a pipe that no one reads.
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"XDG_STATE_HOME"_s, dir.filePath(u"state"_s));
        process->setProcessEnvironment(environment);
        process->start(QStringLiteral(REPAIR_CHILD), {u"--width"_s, QString::number(width), u"--repeat"_s,
                                                      QString::number(Repairs), programFolder, log});
        instances.push_back(std::move(process));
    }
    // One bound for both, well inside the suite's own time limit, so that a
    // hang is reported here.
    const QDeadlineTimer deadline(240'000);
    for (qsizetype i = 0; i < widths.size(); ++i) {
        QVERIFY2(instances[i]->waitForFinished(int(deadline.remainingTime())),
                 qPrintable(u"instance %1 did not finish"_s.arg(i)));
        QCOMPARE(instances[i]->readAllStandardOutput(), QByteArray("started\nok\n"));
        QByteArray block = DefaultBlock;
        block.replace("image_width=900", "image_width=" + QByteArray::number(widths[i]));
        QCOMPARE(readBytes(logs[i]), block.repeated(Repairs) + "old");
        blocks.append(block);
    }
    // The staging file holds one instance's block, whole.
    QVERIFY(blocks.contains(readBytes(dir.filePath(u"Temp.txt"_s))));
    // Beside them only the user's state folder, which holds no note once the
    // repairs are done.
    QCOMPARE(entries(dir.path()), (QStringList{u"Temp.txt"_s, u"log-111.nylg"_s, u"log-222.nylg"_s, u"state"_s}));
    QCOMPARE(entries(dir.filePath(u"state/zeved"_s)), QStringList());
}

void TestRepairSafety::inPlaceRewriteKilledIsRestoredAtStart_data()
{
    // The progress report, while the log is rewritten in place, at which the
    // repair is killed.
    QTest::addColumn<int>("dieAfter");
    // Another file is saved over the log between the kill and the start.
    QTest::addColumn<bool>("logReplacedMeanwhile");

    // Reports 1 to 3 come while the log is copied aside, 4 to 6 while it is
    // rewritten.
    QTest::newRow("killed after the block and the first chunk") << 4 << false;
    QTest::newRow("killed after two chunks") << 5 << false;
    QTest::newRow("killed; the log replaced before the start: the copy is kept") << 4 << true;
}

void TestRepairSafety::inPlaceRewriteKilledIsRestoredAtStart()
{
    QFETCH(int, dieAfter);
    QFETCH(bool, logReplacedMeanwhile);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString log = dir.filePath(u"a.nylg"_s);
    const QString stateHome = dir.filePath(u"state"_s);
    const QString state = stateHome + u"/zeved"_s;
    const QByteArray old = randomBytes((5 << 20) / 2 + 13, 17);
    QVERIFY(writeBytes(log, old));
    // A second hard link makes the repair rewrite the log in place.
    QCOMPARE(::link(QFile::encodeName(log).constData(), QFile::encodeName(dir.filePath(u"b.nylg"_s)).constData()), 0);

    const ChildResult killed = runChild(QStringLiteral(REPAIR_CHILD),
                                        {u"--die-after"_s, QString::number(dieAfter), dir.path(), log}, false,
                                        stateHome);
    QCOMPARE(killed.exitCode, -1);
    const QByteArray cutOff = readBytes(log);
    QVERIFY(cutOff != old && cutOff != DefaultBlock + old);
    QByteArray newer = "a newer log";
    if (logReplacedMeanwhile) {
        QVERIFY(writeBytes(dir.filePath(u"newer"_s), newer));
        QVERIFY(::rename(QFile::encodeName(dir.filePath(u"newer"_s)).constData(), QFile::encodeName(log).constData()) == 0);
    }

    const ChildResult start = runChild(QStringLiteral(REPAIR_CHILD), {u"--restore"_s}, false, stateHome);
    QCOMPARE(start.exitCode, 0);
    if (!logReplacedMeanwhile) {
        QCOMPARE(start.messages, QStringList{u"修正の途中で終了したファイル %1 を元に戻しました"_s.arg(log)});
        QCOMPARE(readBytes(log), old);
        QCOMPARE(readBytes(dir.filePath(u"b.nylg"_s)), old);
        QCOMPARE(entries(state), QStringList());
    } else {
        QCOMPARE(start.messages.size(), 1);
        QVERIFY2(start.messages[0].startsWith(u"修正の途中で終了したファイル %1 を元に戻せませんでした。元の内容は "_s.arg(log)),
                 qPrintable(start.messages[0]));
        QCOMPARE(readBytes(log), newer);
        // The old bytes are where the message says.
        const QString copy = start.messages[0].section(u"元の内容は "_s, 1).section(u' ', 0, 0);
        QCOMPARE(readBytes(copy), old);
        QCOMPARE(readBytes(dir.filePath(u"b.nylg"_s)), cutOff);
    }
    // Told once: the next start finds nothing more to do.
    const ChildResult next = runChild(QStringLiteral(REPAIR_CHILD), {u"--restore"_s}, false, stateHome);
    QCOMPARE(next.messages, QStringList());
}

QTEST_APPLESS_MAIN(TestRepairSafety)
#include "tst_repairsafety.moc"
