// A repair whose system calls fail one at a time: a flaky network mount, a
// full or copy-on-write disk, an I/O error. The calls are replaced in this
// program by stand-ins that fail as told and otherwise call the C library.

#include "FileErrors.h"
#include "InterruptedRepairs.h"
#include "RecordText.h"
#include "RecordingDialogs.h"
#include "RepairCurrentFile.h"
#include "RepairError.h"
#include "RewriteSteps.h"
#include "LinuxFixture.h"
#include "SshfsHome.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace fixture;

namespace {

enum class Call {
    Stat,
    Fstat,
    Fchmod,
    Pwrite,
    Pread,
    Fsync,
    Fdatasync,
    SyncFileRange,
    Renameat,
    CopyFileRange,
    Unlink,
    Unlinkat,
    Fallocate,
    Ftruncate,
    Openat,
    Linkat,
    // renameat2 with RENAME_EXCHANGE.
    Exchange,
    // A rename or an exchange onto a path that contains the part: before it
    // is made, and once it is made (never failed: for `instead` alone).
    RenameOnto,
    RenamedOnto,
    // pwritev2 with RWF_APPEND.
    Append,
    Flistxattr,
};

// Fails the calls of one kind on files whose path contains one of `pathParts`:
// the `first`-th such call, and `count` calls from there on (-1: all).
struct Fault
{
    Call call = Call::Stat;
    QList<QByteArray> pathParts;
    int first = 1;
    int count = 1;
    int error = EIO;
    // Where set, the call does not fail: this runs first, as another program
    // acting at that moment.
    std::function<void()> instead;
    // Where not negative, only writes at this offset count: the step a row
    // means is named by what it writes, not by how many writes come first.
    qint64 atOffset = -1;
    // Matching calls so far.
    int seen = 0;
};

// Several at once, each counting its own calls. Guarded: the repair's own
// threads (the writeback of a large copy) and another program's thread in a
// test make calls too.
std::mutex g_faultsMutex;
QList<Fault> g_faults;
// Whether copy_file_range copies; else it refuses, so that every byte goes
// through pwrite, where most faults are.
bool g_kernelCopy = false;
// Whether the file system refuses unnamed files (O_TMPFILE), as some do.
std::atomic<bool> g_refuseUnnamed = false;
// What a lease is answered with (an errno), as file systems and kernels
// answer; 0: the system's own answer.
std::atomic<int> g_leaseRefusal = 0;
// The file system fstatfs() reports; 0: the real one.
std::atomic<long> g_fileSystemType = 0;

void setFaults(QList<Fault> faults)
{
    const std::lock_guard lock(g_faultsMutex);
    g_faults = std::move(faults);
}

void setFault(Fault fault)
{
    setFaults({std::move(fault)});
}

// How often the first fault's call was made on its files.
int seenByFirstFault()
{
    const std::lock_guard lock(g_faultsMutex);
    return g_faults.isEmpty() ? 0 : g_faults.first().seen;
}

QByteArray pathOfDescriptor(int fd)
{
    char path[4096];
    const ssize_t length = ::readlink(("/proc/self/fd/" + QByteArray::number(fd)).constData(), path, sizeof path);
    return length < 0 ? QByteArray() : QByteArray(path, length);
}

QByteArray pathAt(int folder, const char *path)
{
    if (path[0] == '/' || folder == AT_FDCWD)
        return path;
    return pathOfDescriptor(folder) + '/' + path;
}

// True when this call is to fail; errno is then set.
bool shouldFail(Call call, const QByteArray &path, qint64 offset = -1)
{
    std::function<void()> instead;
    {
        const std::lock_guard lock(g_faultsMutex);
        Fault *hit = nullptr;
        for (Fault &fault : g_faults) {
            if (fault.call != call || (fault.atOffset >= 0 && offset != fault.atOffset)
                || std::none_of(fault.pathParts.begin(), fault.pathParts.end(),
                                [&](const QByteArray &part) { return path.contains(part); })) {
                continue;
            }
            const int seen = ++fault.seen;
            if (seen >= fault.first && (fault.count < 0 || seen < fault.first + fault.count) && !hit)
                hit = &fault;
        }
        if (!hit)
            return false;
        if (!hit->instead) {
            errno = hit->error;
            return true;
        }
        instead = hit->instead;
    }
    // Outside the lock: the other program's calls pass through here too.
    instead();
    return false;
}

template<typename Function>
Function next(const char *name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

} // namespace

// The stand-ins.
extern "C" {

int stat(const char *path, struct stat *info) noexcept
{
    if (shouldFail(Call::Stat, path))
        return -1;
    static const auto real = next<int (*)(const char *, struct stat *)>("stat");
    return real(path, info);
}

int fstat(int fd, struct stat *info) noexcept
{
    if (shouldFail(Call::Fstat, pathOfDescriptor(fd)))
        return -1;
    static const auto real = next<int (*)(int, struct stat *)>("fstat");
    return real(fd, info);
}

int fchmod(int fd, mode_t mode) noexcept
{
    if (shouldFail(Call::Fchmod, pathOfDescriptor(fd)))
        return -1;
    static const auto real = next<int (*)(int, mode_t)>("fchmod");
    return real(fd, mode);
}

ssize_t pwrite(int fd, const void *data, size_t size, off_t offset)
{
    if (shouldFail(Call::Pwrite, pathOfDescriptor(fd), offset))
        return -1;
    static const auto real = next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    return real(fd, data, size, offset);
}

ssize_t pwritev2(int fd, const struct iovec *pieces, int count, off_t offset, int flags)
{
    if (shouldFail((flags & RWF_APPEND) ? Call::Append : Call::Pwrite, pathOfDescriptor(fd), offset))
        return -1;
    static const auto real = next<ssize_t (*)(int, const struct iovec *, int, off_t, int)>("pwritev2");
    return real(fd, pieces, count, offset, flags);
}

ssize_t pread(int fd, void *data, size_t size, off_t offset)
{
    if (shouldFail(Call::Pread, pathOfDescriptor(fd)))
        return -1;
    static const auto real = next<ssize_t (*)(int, void *, size_t, off_t)>("pread");
    return real(fd, data, size, offset);
}

int unlink(const char *path) noexcept
{
    if (shouldFail(Call::Unlink, path))
        return -1;
    static const auto real = next<int (*)(const char *)>("unlink");
    return real(path);
}

int unlinkat(int folder, const char *path, int flags) noexcept
{
    if (shouldFail(Call::Unlinkat, pathAt(folder, path)))
        return -1;
    static const auto real = next<int (*)(int, const char *, int)>("unlinkat");
    return real(folder, path, flags);
}

int fsync(int fd)
{
    if (shouldFail(Call::Fsync, pathOfDescriptor(fd)))
        return -1;
    static const auto real = next<int (*)(int)>("fsync");
    return real(fd);
}

int fdatasync(int fd)
{
    if (shouldFail(Call::Fdatasync, pathOfDescriptor(fd)))
        return -1;
    static const auto real = next<int (*)(int)>("fdatasync");
    return real(fd);
}

int fallocate(int fd, int mode, off_t offset, off_t length)
{
    if (shouldFail(Call::Fallocate, pathOfDescriptor(fd)))
        return -1;
    static const auto real = next<int (*)(int, int, off_t, off_t)>("fallocate");
    return real(fd, mode, offset, length);
}

int ftruncate(int fd, off_t length) noexcept
{
    if (shouldFail(Call::Ftruncate, pathOfDescriptor(fd)))
        return -1;
    static const auto real = next<int (*)(int, off_t)>("ftruncate");
    return real(fd, length);
}

int sync_file_range(int fd, off_t offset, off_t length, unsigned int flags)
{
    if (shouldFail(Call::SyncFileRange, pathOfDescriptor(fd)))
        return -1;
    static const auto real = next<int (*)(int, off_t, off_t, unsigned int)>("sync_file_range");
    return real(fd, offset, length, flags);
}

int renameat(int fromFolder, const char *from, int toFolder, const char *to) noexcept
{
    if (shouldFail(Call::Renameat, pathAt(fromFolder, from)) || shouldFail(Call::RenameOnto, pathAt(toFolder, to)))
        return -1;
    static const auto real = next<int (*)(int, const char *, int, const char *)>("renameat");
    const int result = real(fromFolder, from, toFolder, to);
    if (result == 0)
        shouldFail(Call::RenamedOnto, pathAt(toFolder, to));
    return result;
}

int renameat2(int fromFolder, const char *from, int toFolder, const char *to, unsigned int flags) noexcept
{
    if (shouldFail((flags & RENAME_EXCHANGE) ? Call::Exchange : Call::Renameat, pathAt(fromFolder, from))
        || shouldFail(Call::RenameOnto, pathAt(toFolder, to))) {
        return -1;
    }
    static const auto real = next<int (*)(int, const char *, int, const char *, unsigned int)>("renameat2");
    const int result = real(fromFolder, from, toFolder, to, flags);
    if (result == 0)
        shouldFail(Call::RenamedOnto, pathAt(toFolder, to));
    return result;
}

int linkat(int fromFolder, const char *from, int toFolder, const char *to, int flags) noexcept
{
    if (shouldFail(Call::Linkat, pathAt(fromFolder, from)))
        return -1;
    static const auto real = next<int (*)(int, const char *, int, const char *, int)>("linkat");
    return real(fromFolder, from, toFolder, to, flags);
}

int openat(int folder, const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(arguments, int)) : 0;
    va_end(arguments);
    if (g_refuseUnnamed && (flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    if (shouldFail(Call::Openat, pathAt(folder, path)))
        return -1;
    static const auto real = next<int (*)(int, const char *, int, ...)>("openat");
    return real(folder, path, flags, mode);
}

// The same call under its large-file name.
int openat64(int folder, const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(arguments, int)) : 0;
    va_end(arguments);
    return openat(folder, path, flags, mode);
}

ssize_t copy_file_range(int in, loff_t *inOffset, int out, loff_t *outOffset, size_t length,
                        unsigned int flags) noexcept
{
    if (!g_kernelCopy) {
        errno = EXDEV;
        return -1;
    }
    if (shouldFail(Call::CopyFileRange, pathOfDescriptor(out)))
        return -1;
    static const auto real = next<ssize_t (*)(int, loff_t *, int, loff_t *, size_t, unsigned int)>("copy_file_range");
    return real(in, inOffset, out, outOffset, length, flags);
}

// Every command's argument is an int or a pointer, passed on as a pointer.
int fcntl(int fd, int command, ...)
{
    va_list arguments;
    va_start(arguments, command);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    const int refusal = g_leaseRefusal;
    if (command == F_SETLEASE && refusal != 0 && reinterpret_cast<intptr_t>(argument) != F_UNLCK) {
        errno = refusal;
        return -1;
    }
    static const auto real = next<int (*)(int, int, ...)>("fcntl");
    return real(fd, command, argument);
}

ssize_t flistxattr(int fd, char *names, size_t size) noexcept
{
    if (shouldFail(Call::Flistxattr, pathOfDescriptor(fd)))
        return -1;
    static const auto real = next<ssize_t (*)(int, char *, size_t)>("flistxattr");
    return real(fd, names, size);
}

int fstatfs(int fd, struct statfs *info) noexcept
{
    static const auto real = next<int (*)(int, struct statfs *)>("fstatfs");
    const int result = real(fd, info);
    if (result == 0 && g_fileSystemType != 0)
        info->f_type = g_fileSystemType;
    return result;
}

} // extern "C"

namespace {

const QString CannotOpen = u"ファイル %log は開けません"_s;
const QString CannotCreate = u"ファイル %log を作成できません"_s;
const QString ReadError = u"ストリームからの読み込みエラー"_s;
const QString WriteError = u"ストリームへの書き込みエラー"_s;
// The user's state folder, where a copy or a note could not be made.
const QString CannotCreateState = u"ファイル %state を作成できません"_s;

// How the system answers a lease.
enum class Lease { System, StandIn, Off };
// What another program does to a log under repair.
enum class Writer { Nobody, Appends, AppendsLong, SavesOver, Cuts, WritesInside, RenamesOver, HoldsOpen };
// When it acts. A log of one name is replaced by a new file; one with a second
// hard link is rewritten in place (from CopyingAside on).
enum class Moment {
    Copying,
    // Once it is copied, before the last look.
    NewFileFlushed,
    // After the last look, before the new file takes the log's name.
    BeforeSwap,
    // Once it has, before the look that follows.
    AfterSwap,
    CopyingAside,
    BeforeLengthening,
    AfterLengthening,
    BlockWritten,
    Moving,
    LastChunk,
    Flushed,
};
// Each with what the other program did to the log, which stays.
enum class Outcome {
    // Done before it acted: its change is on the repaired log.
    Repaired,
    // Refused as a log held open for writing is, nothing of the log written.
    Refused,
    // Stopped with a read error, the log as it left it.
    Stopped,
    // Stopped part-way in place: the log as it left it, the old bytes named.
    OldBytesKept,
    // Repaired, and the old log, which it wrote as it was replaced, kept
    // beside it under the name the user is told of.
    KeptAside,
    // Rewritten in place with nothing to hold it off: refused before
    // anything is written, and before it acts.
    Unheld,
};
// Where the log is: in a folder of the test's own, or through a FUSE home:
// a mirror of a folder (bindfs) or a network home over SSH (sshfs, from a
// loopback SSH server of the test's own).
enum class Mount { None, Bindfs, Sshfs };

// Whether a write right after another, once the file's times were looked
// at, gets a time of its own, as it does from Linux 6.13 on.
bool writesStampedApart(const QString &folder)
{
    const QString path = folder + u"/stamp-probe"_s;
    const auto remove = qScopeGuard([&] { QFile::remove(path); });
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    struct stat first {};
    struct stat second {};
    const bool done = ::pwrite(fd, "a", 1, 0) == 1 && ::fstat(fd, &first) == 0 && ::pwrite(fd, "b", 1, 0) == 1
        && ::fstat(fd, &second) == 0;
    ::close(fd);
    return done
        && (first.st_mtim.tv_sec != second.st_mtim.tv_sec || first.st_mtim.tv_nsec != second.st_mtim.tv_nsec);
}

// Another process that opens the log for appending and holds it, writing
// nothing, until it is killed: a chat client that keeps its log open.
class OpenHolder
{
public:
    OpenHolder() = default;
    ~OpenHolder() { end(); }
    // The program ends, and lets go of the log with it.
    void end()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }
    OpenHolder(const OpenHolder &) = delete;
    OpenHolder &operator=(const OpenHolder &) = delete;

    bool hold(const QByteArray &path)
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return false;
        m_pid = ::fork();
        if (m_pid == 0) {
            // Raw calls alone: the stand-ins above take locks another thread
            // may have held at the fork. Nothing of the repair's is kept: a
            // program of its own holds only what it opens.
            const unsigned keep = unsigned(ready[1]);
            if (keep > 3)
                ::syscall(SYS_close_range, 3u, keep - 1, 0u);
            ::syscall(SYS_close_range, keep + 1, ~0u, 0u);
            const long fd = ::syscall(SYS_openat, AT_FDCWD, path.constData(), O_WRONLY | O_APPEND);
            const char answer = fd >= 0 ? 'y' : 'n';
            ::syscall(SYS_write, ready[1], &answer, 1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char answer = 'n';
        const bool told = m_pid > 0 && ::read(ready[0], &answer, 1) == 1;
        ::close(ready[0]);
        return told && answer == 'y';
    }

private:
    pid_t m_pid = -1;
};
// What the first start after a failed repair finds.
enum class StartFinds { Space, DiskStillFull, FolderOutOfReach, MarkedCompleted };

// Which of the log's files a fault hits.
// Every file and folder: a file system that answers every call of a kind so.
enum class Target { Log, NewFile, Copy, Record, Everything };

// A log of a few chunks, or of enough of them that the copy hands bytes to
// the disk before it ends, its folder, which holds the program's folder too,
// and the user's state folder elsewhere.
enum class Size { FewChunks, PastWriteback };

struct Case
{
    QTemporaryDir root;
    QTemporaryDir stateHome;
    QString log = root.filePath(u"a.nylg"_s);
    QString state = stateHome.filePath(u"zeved"_s);
    QByteArray old;

    // A second hard link makes the repair rewrite the log in place.
    bool make(bool inPlace, quint32 seed, Size size = Size::FewChunks)
    {
        old = randomBytes(size == Size::FewChunks ? (5 << 20) / 2 + 13 : (40 << 20) + 13, seed);
        return root.isValid() && stateHome.isValid() && QDir(root.path()).mkdir(u"program"_s)
            && writeBytes(log, old) && ::chmod(QFile::encodeName(log).constData(), 0640) == 0
            && (!inPlace || ::link(QFile::encodeName(log).constData(), QFile::encodeName(log + u".link"_s).constData()) == 0);
    }

    QString repair(CopyProgress progress = {})
    {
        RecordingDialogs dialogs;
        return repairAndCatch(
            {log, [] { return RepairSettings{}; }, root.filePath(u"program"_s), dialogs, std::move(progress), state},
            &note);
    }

    // What the last repair told beside its success.
    QString note;

    // What the program does at its next start: the messages it shows.
    QStringList start() const
    {
        RecordingDialogs dialogs;
        RestoreInterruptedRepairs(state, dialogs);
        QStringList messages;
        for (const RecordingDialogs::Call &call : dialogs.calls) {
            if (!call.text.isEmpty())
                messages.append(call.text);
        }
        return messages;
    }

    // The first entry beside the log whose name starts so; empty if none.
    QString rootEntry(const QString &prefix) const
    {
        for (const QString &name : entries(root.path())) {
            if (name.startsWith(prefix))
                return root.filePath(name);
        }
        return {};
    }
};

// Turns leases off for the whole system while it lives, as a kernel with
// fs.leases-enable=0 has them: a real file system that grants none. Only
// where the environment asks for it (ZEVED_TEST_LEASES_OFF=1, as CI sets
// it): the setting is every program's on the machine. Held under a lock that
// every such run takes for as long as leases are off, and put back to the
// kernel's default, so that two overlapping runs never leave leases off.
class LeasesOff
{
public:
    LeasesOff()
    {
        if (qEnvironmentVariable("ZEVED_TEST_LEASES_OFF") != u"1"_s) {
            m_error = u"leases are turned off machine-wide only with ZEVED_TEST_LEASES_OFF=1"_s;
            return;
        }
        m_lock = ::open("/run/lock/zeved-tests-leases-off", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_lock < 0 || ::flock(m_lock, LOCK_EX) != 0) {
            m_error = u"no lock for the setting: "_s + QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        QFile setting(Path);
        if (setting.open(QIODevice::WriteOnly) && setting.write("0\n") == 2 && setting.flush())
            m_off = true;
        else
            m_error = setting.errorString();
    }
    ~LeasesOff()
    {
        QFile setting(Path);
        if (m_off && setting.open(QIODevice::WriteOnly))
            setting.write("1\n");
        if (m_lock >= 0)
            ::close(m_lock);
    }
    LeasesOff(const LeasesOff &) = delete;
    LeasesOff &operator=(const LeasesOff &) = delete;

    bool isOff() const { return m_off; }
    QString error() const { return m_error; }

private:
    static inline const QString Path = QStringLiteral("/proc/sys/fs/leases-enable");
    int m_lock = -1;
    bool m_off = false;
    QString m_error;
};

// No lease to be had while it lives: leases off system-wide (a real file
// system that grants none), or the stand-in's answer of EINVAL. The faults
// set meanwhile go with it.
class WithoutLease
{
public:
    explicit WithoutLease(Lease lease)
    {
        // As the system answers (a FUSE home's own lease, which is not asked).
        if (lease == Lease::System)
            return;
        if (lease == Lease::Off)
            m_off.emplace();
        // Where leases may not be turned off for the machine, the stand-in
        // answers as such a kernel does, and the row says so.
        if (lease != Lease::Off || !m_off->isOff()) {
            if (m_off)
                qInfo("%s: the stand-in's EINVAL instead", qPrintable(m_off->error()));
            g_leaseRefusal = EINVAL;
        }
    }
    ~WithoutLease()
    {
        g_leaseRefusal = 0;
        setFaults({});
    }
    WithoutLease(const WithoutLease &) = delete;
    WithoutLease &operator=(const WithoutLease &) = delete;

    // Why leases could not be turned off here; empty where it is in force
    // or the stand-in answers instead.
    QString unavailable() const { return {}; }
    // Leases back on, before what follows the repair is looked at.
    void end() { m_off.reset(); }

private:
    std::optional<LeasesOff> m_off;
};

} // namespace

class TestRepairFaults : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void failingCall_data();
    void failingCall();
    void writerAtTheRename_data();
    void writerAtTheRename();
    void oldLogLeftToTheStart();
    void startSettlesLater_data();
    void startSettlesLater();
    void leaseAnswers_data();
    void leaseAnswers();
    void writerWithoutLease_data();
    void writerWithoutLease();
    void keepsRecording_data();
    void keepsRecording();
    void attributesThatCannotBeListed_data();
    void attributesThatCannotBeListed();
    void stateFolderTakesNoNote_data();
    void stateFolderTakesNoNote();
    void fileSystemWithoutUnnamedFiles_data();
    void fileSystemWithoutUnnamedFiles();
    void startLeavesWhatARepairIsMaking_data();
    void startLeavesWhatARepairIsMaking();
    void startRemovesTheTemporaryANoteNames_data();
    void startRemovesTheTemporaryANoteNames();
};

void TestRepairFaults::failingCall_data()
{
    // A second hard link makes the repair rewrite the log in place.
    QTest::addColumn<bool>("inPlace");
    QTest::addColumn<Call>("call");
    QTest::addColumn<Target>("target");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("error");
    // %log stands for the log's path; empty when the repair succeeds.
    QTest::addColumn<QString>("expectedError");
    // Whether the log ends up repaired, else it is as it was.
    QTest::addColumn<bool>("repaired");
    QTest::addColumn<Size>("size");
    // How many calls fail from the first on (-1: all), and whether the
    // kernel copies (else every byte goes through pwrite).
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("kernelCopy");
    // Where not negative, only writes at this offset count (`first` counts
    // those): the block at 0, the first chunk after it, then chunks at whole
    // MiB.
    QTest::addColumn<qint64>("atOffset");

    QTest::newRow("size lookup of the log fails (EIO): open error")
        << false << Call::Stat << Target::Log << 1 << EIO << CannotOpen << false << Size::FewChunks << 1 << false << qint64(-1);
    QTest::newRow("status of the opened log fails") << false << Call::Fstat << Target::Log << 1 << EIO << ReadError
                                                    << false << Size::FewChunks << 1 << false << qint64(-1);
    QTest::newRow("status of the log fails before the rename")
        << false << Call::Fstat << Target::Log << 2 << EIO << ReadError << false << Size::FewChunks << 1 << false << qint64(-1);
    QTest::newRow("permissions cannot be given to the new file: rewritten in place, mode kept")
        << false << Call::Fchmod << Target::NewFile << 1 << EPERM << QString() << true << Size::FewChunks << 1 << false << qint64(-1);
    QTest::newRow("permissions fail once the bytes are written")
        << false << Call::Fchmod << Target::NewFile << 2 << EIO << WriteError << false << Size::FewChunks << 1 << false << qint64(-1);
    QTest::newRow("full disk while the new file is written")
        << false << Call::Pwrite << Target::NewFile << 1 << ENOSPC << WriteError << false << Size::FewChunks << 1 << false << qint64(DefaultBlock.size());
    QTest::newRow("new file's sync fails") << false << Call::Fsync << Target::NewFile << 1 << EIO << WriteError
                                           << false << Size::FewChunks << 1 << false << qint64(-1);
    // Some FUSE file systems sync nothing, and say so: what they keep is kept,
    // and refusing every repair there would help no one.
    QTest::newRow("a file system that syncs no file nor folder (EINVAL): repaired")
        << false << Call::Fsync << Target::Everything << 1 << EINVAL << QString() << true << Size::FewChunks << -1
        << false << qint64(-1);
    QTest::newRow("a file system whose data sync is not supported (ENOTSUP): repaired")
        << false << Call::Fdatasync << Target::Everything << 1 << ENOTSUP << QString() << true << Size::FewChunks
        << -1 << false << qint64(-1);
    QTest::newRow("in place: a file system that syncs nothing (EOPNOTSUPP): repaired")
        << true << Call::Fsync << Target::Everything << 1 << EOPNOTSUPP << QString() << true << Size::FewChunks << -1
        << false << qint64(-1);
    QTest::newRow("rename over the log fails")
        << false << Call::Renameat << Target::NewFile << 1 << EIO << CannotCreate << false << Size::FewChunks << 1 << false << qint64(-1);
    QTest::newRow("the old log's second name fails: refused, untouched")
        << false << Call::Linkat << Target::Log << 1 << EIO << CannotCreate << false << Size::FewChunks << 1 << false << qint64(-1);
    // Without a second name the old log is renamed aside first (FAT).
    QTest::newRow("a file system that gives no second name: the old log renamed aside, repaired")
        << false << Call::Linkat << Target::Log << 1 << EPERM << QString() << true << Size::FewChunks << 1
        << false << qint64(-1);
    QTest::newRow("in place: status of the log fails") << true << Call::Fstat << Target::Log << 2 << EIO
                                                       << ReadError << false << Size::FewChunks << 1 << false << qint64(-1);
    QTest::newRow("in place: full disk for the copy of the old bytes")
        << true << Call::Pwrite << Target::Copy << 1 << ENOSPC << CannotCreateState << false << Size::FewChunks << 1 << false << qint64(1 << 20);
    QTest::newRow("in place: the copy's sync fails") << true << Call::Fsync << Target::Copy << 1 << EIO
                                                     << CannotCreateState << false << Size::FewChunks << 1 << false << qint64(-1);
    QTest::newRow("in place: full disk as the block is written, put back")
        << true << Call::Pwrite << Target::Log << 1 << ENOSPC << WriteError << false << Size::FewChunks << 1 << false << qint64(0);
    QTest::newRow("in place: no space for copy-on-write part-way, put back")
        << true << Call::Pwrite << Target::Log << 1 << ENOSPC << WriteError << false << Size::FewChunks << 1 << false << qint64(1 << 20);
    QTest::newRow("in place: the log's sync fails, put back")
        << true << Call::Fsync << Target::Log << 1 << EIO << WriteError << false << Size::FewChunks << 1 << false << qint64(-1);

    // A copy longer than the writeback window: the disk takes the first bytes
    // on another thread while the copy goes on.
    QTest::newRow("full disk after the writeback has started")
        << false << Call::Pwrite << Target::NewFile << 1 << ENOSPC << WriteError << false << Size::PastWriteback << 1 << false << qint64(34 << 20);
    QTest::newRow("in place: full disk for the copy after its writeback has started")
        << true << Call::Pwrite << Target::Copy << 1 << ENOSPC << CannotCreateState << false << Size::PastWriteback << 1 << false << qint64(35 << 20);
    QTest::newRow("early writeback refused: the final sync decides, repaired")
        << false << Call::SyncFileRange << Target::NewFile << 1 << EIO << QString() << true << Size::PastWriteback << 1 << false << qint64(-1);

    // A call that keeps failing is given up after a bounded number of tries.
    QTest::newRow("a write interrupted again and again: write error, no hang")
        << false << Call::Pwrite << Target::NewFile << 1 << EINTR << WriteError << false << Size::FewChunks << -1
        << false << qint64(-1);
    QTest::newRow("a read interrupted again and again: read error, no hang")
        << false << Call::Pread << Target::Log << 1 << EINTR << ReadError << false << Size::FewChunks << -1 << false << qint64(-1);
    QTest::newRow("in place: the copy's sync told to try again and again: the state folder named, log untouched")
        << true << Call::Fsync << Target::Copy << 1 << EAGAIN << CannotCreateState << false << Size::FewChunks << -1
        << false << qint64(-1);
    QTest::newRow("the kernel copy interrupted again and again: copied through a buffer, repaired")
        << false << Call::CopyFileRange << Target::NewFile << 1 << EINTR << QString() << true << Size::FewChunks
        << -1 << true << qint64(-1);
    // The kernel's copy may need space where writing over the log's own
    // blocks needs none.
    QTest::newRow("in place: the kernel copy finds the disk full from its third call on: repaired through a buffer")
        << true << Call::CopyFileRange << Target::Log << 3 << ENOSPC << QString() << true << Size::FewChunks << -1
        << true << qint64(-1);
    QTest::newRow("in place: the kernel copy fails with an I/O error: repaired through a buffer")
        << true << Call::CopyFileRange << Target::Log << 1 << EIO << QString() << true << Size::FewChunks << 1
        << true << qint64(-1);
    // A success is never undone by its record.
    QTest::newRow("in place: the record cannot be removed (I/O error): repaired, no start undoes it")
        << true << Call::Unlinkat << Target::Record << 1 << EIO << QString() << true << Size::FewChunks << -1 << false << qint64(-1);
    QTest::newRow("in place: the record's removal fails once (disk full): repaired, no start undoes it")
        << true << Call::Unlinkat << Target::Record << 1 << ENOSPC << QString() << true << Size::FewChunks << 1
        << false << qint64(-1);
    QTest::newRow("in place: the record's removal interrupted again and again: repaired, no start undoes it")
        << true << Call::Unlinkat << Target::Record << 1 << EINTR << QString() << true << Size::FewChunks << -1
        << false << qint64(-1);
    // The record goes instead, which a full disk still allows: no start
    // undoes the repair, and it is reported as it is.
    QTest::newRow("in place: the record cannot be marked completed: the record removed instead, repaired")
        << true << Call::Pwrite << Target::Record << 1 << ENOSPC << QString() << true << Size::FewChunks << 1
        << false << qint64(-1);
    QTest::newRow("in place: the completed mark cannot be made durable: the record removed instead, repaired")
        << true << Call::Fsync << Target::Record << 1 << EIO << QString() << true << Size::FewChunks << 1
        << false << qint64(-1);
    // The log is made as long as it will be before anything is moved.
    QTest::newRow("in place: no room to lengthen the log: write error, nothing moved")
        << true << Call::Fallocate << Target::Log << 1 << ENOSPC << WriteError << false << Size::FewChunks << 1
        << false << qint64(-1);
    QTest::newRow("in place: a file system that cannot lengthen ahead: lengthened by a cut, repaired")
        << true << Call::Fallocate << Target::Log << 1 << EOPNOTSUPP << QString() << true << Size::FewChunks << 1
        << false << qint64(-1);
}


void TestRepairFaults::failingCall()
{
    QFETCH(bool, inPlace);
    QFETCH(Call, call);
    QFETCH(Target, target);
    QFETCH(int, first);
    QFETCH(int, error);
    QFETCH(QString, expectedError);
    QFETCH(bool, repaired);
    QFETCH(Size, size);
    QFETCH(int, count);
    QFETCH(bool, kernelCopy);
    QFETCH(qint64, atOffset);

    Case files;
    QVERIFY(files.make(inPlace, 23, size));
    const QString &log = files.log;
    const QByteArray &old = files.old;
    struct stat before {};
    QCOMPARE(::lstat(QFile::encodeName(log).constData(), &before), 0);

    // The new file has no name until it is whole: "#<inode> (deleted)".
    const QByteArray root = QFile::encodeName(files.root.path());
    const QList<QByteArray> parts[] = {{QFile::encodeName(log)},
                                       {root + "/#", root + "/.zeved-"},
                                       {QFile::encodeName(files.state) + "/backup-"},
                                       {".restore"},
                                       {"/"}};
    Fault fault{call, parts[int(target)], first, count, error, {}};
    fault.atOffset = atOffset;
    setFault(fault);
    g_kernelCopy = kernelCopy;
    const auto clear = qScopeGuard([] {
        setFaults({});
        g_kernelCopy = false;
    });
    const QString thrown = files.repair();
    const int seen = seenByFirstFault();
    setFaults({});
    QVERIFY2(seen >= first, "the failing call was not reached");

    QCOMPARE(thrown, QString(expectedError).replace(u"%log"_s, log).replace(u"%state"_s, files.state));
    QCOMPARE(readBytes(log), repaired ? DefaultBlock + old : old);
    struct stat after {};
    QCOMPARE(::lstat(QFile::encodeName(log).constData(), &after), 0);
    QCOMPARE(after.st_mode, before.st_mode);
    if (inPlace || !repaired || (call == Call::Exchange && error == EINVAL))
        QCOMPARE(after.st_ino, before.st_ino);
    // Nothing is left beside the log or in the state folder.
    QStringList expected = {u"a.nylg"_s, u"program"_s};
    if (inPlace)
        expected.insert(1, u"a.nylg.link"_s);
    QCOMPARE(entries(files.root.path()), expected);
    // A record that could not be removed is marked completed, for the next start.
    if (call != Call::Unlinkat)
        QCOMPARE(entries(files.state), QStringList());

    // Nor does the next start find anything to undo.
    RecordingDialogs startDialogs;
    RestoreInterruptedRepairs(files.state, startDialogs);
    QCOMPARE(startDialogs.calls, QList<RecordingDialogs::Call>());
    QCOMPARE(readBytes(log), repaired ? DefaultBlock + old : old);
    QCOMPARE(entries(files.state), QStringList());
}

void TestRepairFaults::writerAtTheRename_data()
{
    // Whether the file system makes unnamed files; where it does not (a
    // FUSE home), the new file has a temporary name from the start.
    QTest::addColumn<bool>("named");
    // The rename that gives the log back its old file fails.
    QTest::addColumn<bool>("backFails");

    QTest::newRow("another program opens the log to append just before the rename over it: the old log back")
        << false << false;
    QTest::newRow("the same, and the old log cannot go back: repaired, the old log where the user is told")
        << false << true;
    QTest::newRow("a named new file, another program opens the log just before the rename: the old log back")
        << true << false;
    QTest::newRow("a named new file, and the old log cannot go back: repaired, the old log where the user is told")
        << true << true;
}

void TestRepairFaults::writerAtTheRename()
{
    QFETCH(bool, named);
    QFETCH(bool, backFails);

    Case files;
    QVERIFY(files.make(false, 31));
    const QString &log = files.log;
    const QByteArray appended = "written as the repair renamed";

    std::unique_ptr<ForeignChange> foreign;
    const QByteArray root = QFile::encodeName(files.root.path());
    QList<Fault> faults = {Fault{Call::Renameat, {root + "/.zeved-"}, 1, 1, 0, [&] {
                                     foreign = std::make_unique<ForeignChange>(log, [&] {
                                         QFile file(log);
                                         return file.open(QIODevice::Append)
                                             && file.write(appended) == appended.size();
                                     });
                                 }}};
    if (backFails)
        faults.append(Fault{Call::Renameat, {root + "/.zeved-"}, 2, 1, EIO, {}});
    g_refuseUnnamed = named;
    setFaults(faults);
    const auto clear = qScopeGuard([] {
        setFaults({});
        g_refuseUnnamed = false;
    });
    const QString thrown = files.repair();
    const int seen = seenByFirstFault();
    setFaults({});
    QVERIFY2(seen >= 1, "the rename was not reached");
    QVERIFY2(foreign && foreign->finish(), "the other program could not append");

    if (!backFails) {
        QCOMPARE(thrown, ReadError);
        QCOMPARE(readBytes(log), files.old + appended);
        QCOMPARE(entries(files.root.path()), (QStringList{u"a.nylg"_s, u"program"_s}));
        return;
    }
    // The repaired file kept the log's name; the old one, with what the
    // other program wrote, is where the user is told, and stays there.
    const QString kept = files.rootEntry(u".zeved-"_s);
    QVERIFY(!kept.isEmpty());
    QCOMPARE(thrown, QString());
    QCOMPARE(files.note, FileErrors::keptAside(kept));
    QCOMPARE(readBytes(kept), files.old + appended);
    QCOMPARE(readBytes(log), DefaultBlock + files.old);
    QCOMPARE(files.start(), QStringList());
    QCOMPARE(readBytes(kept), files.old + appended);
}

void TestRepairFaults::oldLogLeftToTheStart()
{
    Case files;
    QVERIFY(files.make(false, 43));
    const QByteArray root = QFile::encodeName(files.root.path());
    // The exchanged-out old log cannot be removed now.
    setFault(Fault{Call::Unlinkat, {root + "/.zeved-"}, 1, -1, EIO, {}});
    const auto clear = qScopeGuard([] { setFaults({}); });
    const QString thrown = files.repair();
    setFaults({});

    QCOMPARE(thrown, QString());
    QCOMPARE(readBytes(files.log), DefaultBlock + files.old);
    const QString left = files.rootEntry(u".zeved-"_s);
    QVERIFY(!left.isEmpty());
    QCOMPARE(readBytes(left), files.old);
    // The next start removes it, and its note.
    QCOMPARE(files.start(), QStringList());
    QCOMPARE(entries(files.root.path()), (QStringList{u"a.nylg"_s, u"program"_s}));
    QCOMPARE(entries(files.state), QStringList());
    QCOMPARE(readBytes(files.log), DefaultBlock + files.old);
}

void TestRepairFaults::startSettlesLater_data()
{
    // What the first start after the failed repair finds.
    QTest::addColumn<StartFinds>("firstStart");

    QTest::newRow("space again: put back at once") << StartFinds::Space;
    QTest::newRow("the disk still full: told, put back by a later start") << StartFinds::DiskStillFull;
    QTest::newRow("the log's folder out of reach: nothing said, put back by a later start")
        << StartFinds::FolderOutOfReach;
    QTest::newRow("a completed mark beside a log cut off part-way: the log, not the mark, tells")
        << StartFinds::MarkedCompleted;
}

void TestRepairFaults::startSettlesLater()
{
    QFETCH(StartFinds, firstStart);

    QTemporaryDir top;
    QVERIFY(top.isValid());
    Case files;
    QVERIFY(files.make(true, 29));
    const QString &log = files.log;
    const QByteArray &old = files.old;

    // The disk fills up after the block and one chunk, and stays full: the
    // old bytes cannot be written back either.
    setFault(Fault{Call::Pwrite, {QFile::encodeName(log)}, 3, -1, ENOSPC, {}});
    const auto clear = qScopeGuard([] { setFaults({}); });
    const QString thrown = files.repair();

    const QString prefix = WriteError + u"\n元の内容は "_s;
    QVERIFY2(thrown.startsWith(prefix) && thrown.endsWith(u" に残っています"_s), qPrintable(thrown));
    const QString copy = thrown.mid(prefix.size()).section(u' ', 0, 0);
    QVERIFY(copy.startsWith(files.state + u"/backup-"_s));
    QCOMPARE(readBytes(copy), old);
    const QByteArray cutOff = readBytes(log);
    QVERIFY(cutOff != old && cutOff != DefaultBlock + old);

    const QString undone = u"修正の途中で終了したファイル %1 を元に戻しました"_s.arg(log);
    const QString notUndone
        = u"修正の途中で終了したファイル %1 を元に戻せませんでした。元の内容は %2 にあります"_s.arg(log, copy);
    switch (firstStart) {
    case StartFinds::Space:
        break;
    case StartFinds::DiskStillFull:
        QCOMPARE(files.start(), QStringList{notUndone});
        QCOMPARE(readBytes(copy), old);
        break;
    case StartFinds::FolderOutOfReach: {
        const QString away = top.filePath(u"away"_s);
        QVERIFY(QDir().rename(files.root.path(), away));
        const QStringList messages = files.start();
        QVERIFY(QDir().rename(away, files.root.path()));
        QCOMPARE(messages, QStringList());
        QCOMPARE(readBytes(copy), old);
        break;
    }
    case StartFinds::MarkedCompleted: {
        // As a mark whose sync failed, and whose taking back failed too.
        const QStringList records = QDir(files.state).entryList({u"backup-*.restore"_s}, QDir::Files);
        QCOMPARE(records.size(), 1);
        QFile record(QDir(files.state).filePath(records.first()));
        QVERIFY(record.open(QIODevice::Append));
        QCOMPARE(record.write("completed=1\n"), qint64(12));
        record.close();
        break;
    }
    }
    setFaults({});

    QCOMPARE(files.start(), QStringList{undone});
    QCOMPARE(readBytes(log), old);
    QCOMPARE(readBytes(log + u".link"_s), old);
    QCOMPARE(entries(files.state), QStringList());
    QCOMPARE(files.start(), QStringList());
}

void TestRepairFaults::leaseAnswers_data()
{
    // How the system answers the lease: the real answer, a stand-in errno,
    // or leases turned off system-wide (a real file system granting none).
    QTest::addColumn<Lease>("lease");
    QTest::addColumn<int>("refusal");
    // What fstatfs() says the file system is; 0: what it is.
    QTest::addColumn<long>("fileSystem");
    // A second hard link makes the repair rewrite the log in place.
    QTest::addColumn<bool>("hardLinked");
    // Another program holds the log open for appending from before the
    // repair to after it, as a chat client recording it does.
    QTest::addColumn<bool>("heldForAppending");
    // Empty where the repair succeeds.
    QTest::addColumn<QString>("error");
    // Whether the log is still the same file afterwards.
    QTest::addColumn<bool>("sameFile");

    constexpr long Nfs = 0x6969;
    constexpr long Smb2 = 0xFE534D42;
    constexpr long Cifs = 0xFF534D42;
    constexpr long Fuse = 0x65735546;
    QTest::newRow("lease granted, nobody writing: replaced")
        << Lease::System << 0 << 0L << false << false << QString() << false;
    QTest::newRow("lease granted, held open for appending: refused, untouched")
        << Lease::System << 0 << 0L << false << true << CannotOpen << true;
    QTest::newRow("lease granted, hard-linked, held open for appending: refused")
        << Lease::System << 0 << 0L << true << true << CannotOpen << true;
    QTest::newRow("lease granted, hard-linked, nobody writing: in place, repaired")
        << Lease::System << 0 << 0L << true << false << QString() << true;
    // A FUSE home's lease is its own kernel's, blind to the server: no hold.
    QTest::newRow("a FUSE home, nobody writing: replaced")
        << Lease::System << 0 << Fuse << false << false << QString() << false;
    QTest::newRow("a FUSE home, hard-linked: nothing holds others off it in place, refused, untouched")
        << Lease::System << 0 << Fuse << true << false << CannotCreate << true;
    QTest::newRow("a local file system refuses with EAGAIN: a writer, refused")
        << Lease::StandIn << EAGAIN << 0L << false << false << CannotOpen << true;

    QTest::newRow("leases off, nobody writing: replaced")
        << Lease::Off << 0 << 0L << false << false << QString() << false;
    QTest::newRow("leases off, hard-linked, nobody writing: nothing holds others off it in place, refused, untouched")
        << Lease::Off << 0 << 0L << true << false << CannotCreate << true;
    // With leases off the kernel still checks for writers first.
    QTest::newRow("leases off, held open for appending: the writer still told, refused")
        << Lease::Off << 0 << 0L << false << true << CannotOpen << true;
    QTest::newRow("no lease on this file system (EINVAL): replaced")
        << Lease::StandIn << EINVAL << 0L << false << false << QString() << false;
    // Seen as fuser sees it, in /proc, where no lease tells.
    QTest::newRow("no lease (EINVAL), held open for appending: seen all the same, refused, untouched")
        << Lease::StandIn << EINVAL << 0L << false << true << CannotOpen << true;
    QTest::newRow("no lock left (ENOLCK): replaced")
        << Lease::StandIn << ENOLCK << 0L << false << false << QString() << false;
    QTest::newRow("another user's log (EACCES): replaced")
        << Lease::StandIn << EACCES << 0L << false << false << QString() << false;
    QTest::newRow("NFS without a delegation (EAGAIN): replaced")
        << Lease::StandIn << EAGAIN << Nfs << false << false << QString() << false;
    QTest::newRow("SMB without an oplock (EAGAIN): replaced")
        << Lease::StandIn << EAGAIN << Smb2 << false << false << QString() << false;
    QTest::newRow("CIFS without an oplock (EAGAIN), hard-linked: nothing holds others off it, refused, untouched")
        << Lease::StandIn << EAGAIN << Cifs << true << false << CannotCreate << true;
}

void TestRepairFaults::leaseAnswers()
{
    QFETCH(Lease, lease);
    QFETCH(int, refusal);
    QFETCH(long, fileSystem);
    QFETCH(bool, hardLinked);
    QFETCH(bool, heldForAppending);
    QFETCH(QString, error);
    QFETCH(bool, sameFile);

    std::optional<LeasesOff> off;
    if (lease == Lease::Off) {
        off.emplace();
        if (!off->isOff()) {
            qInfo("%s: the stand-in's EINVAL instead", qPrintable(off->error()));
            refusal = EINVAL;
        }
    }
    g_leaseRefusal = refusal;
    g_fileSystemType = fileSystem;
    const auto reset = qScopeGuard([] {
        g_leaseRefusal = 0;
        g_fileSystemType = 0;
    });

    Case files;
    QVERIFY(files.make(hardLinked, 47));
    const int held
        = heldForAppending ? ::open(QFile::encodeName(files.log).constData(), O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
    QVERIFY(!heldForAppending || held >= 0);
    const auto closeHeld = qScopeGuard([&] {
        if (held >= 0)
            ::close(held);
    });
    struct stat before {};
    QCOMPARE(::stat(QFile::encodeName(files.log).constData(), &before), 0);

    const QString thrown = files.repair();
    off.reset();

    QCOMPARE(thrown, QString(error).replace(u"%log"_s, files.log));
    const QByteArray expected = error.isEmpty() ? DefaultBlock + files.old : files.old;
    QCOMPARE(readBytes(files.log), expected);
    struct stat after {};
    QCOMPARE(::stat(QFile::encodeName(files.log).constData(), &after), 0);
    QCOMPARE(after.st_ino == before.st_ino, sameFile);
    // What the program that holds the log writes next lands in the log.
    if (held >= 0) {
        const QByteArray later = "written after the repair";
        QCOMPARE(::write(held, later.constData(), size_t(later.size())), ssize_t(later.size()));
        QCOMPARE(readBytes(files.log), expected + later);
    }
    QStringList beside = {u"a.nylg"_s, u"program"_s};
    if (hardLinked)
        beside.insert(1, u"a.nylg.link"_s);
    QCOMPARE(entries(files.root.path()), beside);
    QCOMPARE(entries(files.state), QStringList());
    QCOMPARE(files.start(), QStringList());
}

void TestRepairFaults::writerWithoutLease_data()
{
    // Leases off system-wide (a real file system granting none), or a
    // stand-in answer of EINVAL.
    QTest::addColumn<Lease>("lease");
    QTest::addColumn<Mount>("mount");
    QTest::addColumn<Moment>("moment");
    QTest::addColumn<Writer>("writer");
    QTest::addColumn<Outcome>("outcome");
    // The other program writes the file beneath a FUSE home (bindfs's source
    // folder, the SSH server's), not through the mount.
    QTest::addColumn<bool>("around");

    const QMap<Writer, QString> what = {
        {Writer::Nobody, u"nobody writes"_s},
        {Writer::Appends, u"appended"_s},
        {Writer::AppendsLong, u"appended, more than a block,"_s},
        {Writer::SavesOver, u"saved anew"_s},
        {Writer::Cuts, u"cut"_s},
        {Writer::WritesInside, u"written inside at its own offset"_s},
        {Writer::RenamesOver, u"a newer log renamed over it"_s},
        {Writer::HoldsOpen, u"opened for writing"_s},
    };
    const QMap<Moment, QString> when = {
        {Moment::Copying, u"while copied"_s},
        {Moment::NewFileFlushed, u"as the new file is flushed"_s},
        {Moment::BeforeSwap, u"just before the names move"_s},
        {Moment::AfterSwap, u"just after the names moved"_s},
        {Moment::CopyingAside, u"while copied aside"_s},
        {Moment::BeforeLengthening, u"just before the lengthening"_s},
        {Moment::AfterLengthening, u"just after the lengthening"_s},
        {Moment::BlockWritten, u"once the block is written"_s},
        {Moment::Moving, u"while moved"_s},
        {Moment::LastChunk, u"at the last piece"_s},
        {Moment::Flushed, u"once flushed"_s},
    };
    const QMap<Outcome, QString> then = {
        {Outcome::Repaired, u"repaired, and what it did stays"_s},
        {Outcome::Refused, u"refused as held open, the log as it left it"_s},
        {Outcome::Stopped, u"stopped, the log as it left it"_s},
        {Outcome::OldBytesKept, u"stopped, the log as it left it, the old bytes named"_s},
        {Outcome::KeptAside, u"repaired, the old log kept where the user is told"_s},
    };
    using O = Outcome;
    using W = Writer;
    // Each moment beside the same moment with no other program (Nobody).
    // A log of one name is replaced by a new file: the log itself is never
    // written. Until the old log is given a second name, each change is
    // seen and the log left as that program left it.
    const QList<std::pair<Writer, Outcome>> untilTheNamesMove
        = {{W::Nobody, O::Repaired},     {W::Appends, O::Refused},     {W::SavesOver, O::Refused},
           {W::Cuts, O::Refused},        {W::WritesInside, O::Refused}, {W::RenamesOver, O::Refused},
           {W::HoldsOpen, O::Refused}};
    // Once the old log has its second name, the new file takes the log's
    // name and keeps it: an append to the old log meanwhile is added at the
    // repaired log's end; anything else is kept under the second name, which
    // the user is told of. A newer log renamed over the log in the instant
    // before the new file is, is lost to it, and has no row.
    const QList<std::pair<Moment, QList<std::pair<Writer, Outcome>>>> byNewFile = {
        {Moment::Copying, untilTheNamesMove},
        {Moment::NewFileFlushed, untilTheNamesMove},
        {Moment::BeforeSwap,
         {{W::Nobody, O::Repaired}, {W::Appends, O::Repaired}, {W::AppendsLong, O::Repaired},
          {W::SavesOver, O::KeptAside}, {W::Cuts, O::KeptAside}, {W::WritesInside, O::KeptAside},
          {W::HoldsOpen, O::KeptAside}}},
        {Moment::AfterSwap,
         {{W::Nobody, O::Repaired}, {W::Appends, O::Repaired}, {W::SavesOver, O::Repaired}, {W::Cuts, O::Repaired},
          {W::WritesInside, O::Repaired}, {W::RenamesOver, O::Repaired}, {W::HoldsOpen, O::Repaired}}},
    };
    // A log with a second hard link would be rewritten in place, which
    // nothing holds other programs off here: refused before anything is
    // written. Beside it, the same log under a lease (leaseAnswers): repaired.
    const QList<std::pair<Moment, QList<std::pair<Writer, Outcome>>>> inPlace = {
        {Moment::CopyingAside, {{W::Nobody, O::Unheld}}},
    };

    for (const Lease lease : {Lease::Off, Lease::StandIn}) {
        for (const Mount mount : {Mount::None, Mount::Bindfs}) {
            QString how = lease == Lease::Off ? u"leases off"_s : u"no lease (EINVAL)"_s;
            if (mount == Mount::Bindfs)
                how += u", on a FUSE home"_s;
            for (const bool hardLinked : {false, true}) {
                for (const auto &[moment, outcomes] : hardLinked ? inPlace : byNewFile) {
                    for (const auto &[writer, outcome] : outcomes) {
                        const QString name = outcome == O::Unheld
                            ? how + u", hard-linked: nothing holds others off it in place, refused, untouched"_s
                            : how + (hardLinked ? u", hard-linked: "_s : u": "_s) + what[writer] + u' ' + when[moment]
                                + u": "_s + then[outcome];
                        QTest::newRow(qPrintable(name)) << lease << mount << moment << writer << outcome << false;
                    }
                }
            }
        }
    }
    // On a FUSE home the kernel grants a lease of its own, which holds off
    // only this machine's programs that go through the mount: none is asked
    // for. A program that writes the file beneath it (through the folder a
    // mirror shows, or on the SSH server) is seen as any other is without a
    // lease.
    const QList<std::pair<Moment, QList<std::pair<Writer, Outcome>>>> aroundTheMount = {
        {Moment::Copying, {{W::Nobody, O::Repaired}, {W::Appends, O::Refused}, {W::SavesOver, O::Refused}}},
        {Moment::BeforeSwap, {{W::Appends, O::Repaired}, {W::SavesOver, O::KeptAside}}},
        {Moment::AfterSwap, {{W::Appends, O::Repaired}}},
    };
    for (const Mount mount : {Mount::Bindfs, Mount::Sshfs}) {
        const QString home = mount == Mount::Bindfs ? u"a mirror's lease"_s : u"an sshfs home's lease"_s;
        for (const bool around : {false, true}) {
            if (mount == Mount::Bindfs && !around)
                continue;
            const QString how = home + (around ? u", beneath the mount: "_s : u": "_s);
            for (const auto &[moment, outcomes] : aroundTheMount) {
                for (const auto &[writer, outcome] : outcomes) {
                    const QString name = how + what[writer] + u' ' + when[moment] + u": "_s + then[outcome];
                    QTest::newRow(qPrintable(name)) << Lease::System << mount << moment << writer << outcome << around;
                }
            }
        }
        // An sshfs home shows every name with one link: a log's other
        // hard links are not seen there, and it is replaced.
        if (mount == Mount::Bindfs) {
            QTest::newRow(qPrintable(home + u", hard-linked: nothing holds others off it in place, refused, untouched"_s))
                << Lease::System << mount << Moment::CopyingAside << W::Nobody << O::Unheld << false;
        }
    }
}

void TestRepairFaults::writerWithoutLease()
{
    QFETCH(Lease, lease);
    QFETCH(Mount, mount);
    QFETCH(Moment, moment);
    QFETCH(Writer, writer);
    QFETCH(Outcome, outcome);
    QFETCH(bool, around);

    Case files;
    std::unique_ptr<BindfsMount> bindfs;
    std::unique_ptr<SshfsHome> sshfs;
    // The log as the file beneath the mount has it.
    QString under;
    if (mount == Mount::Sshfs) {
        sshfs = std::make_unique<SshfsHome>(files.root.filePath(u"ssh-home"_s));
        if (!sshfs->isMounted())
            QSKIP(qPrintable(u"no sshfs home here: "_s + sshfs->error()));
        files.log = sshfs->mountPoint() + u"/a.nylg"_s;
        under = sshfs->serverFolder() + u"/a.nylg"_s;
    }
    if (mount == Mount::Bindfs) {
        if (::geteuid() != 0)
            QSKIP("bindfs mounts need root here");
        const QDir root(files.root.path());
        QVERIFY(root.mkdir(u"source"_s) && root.mkdir(u"home"_s));
        bindfs = std::make_unique<BindfsMount>(root.filePath(u"source"_s), root.filePath(u"home"_s));
        if (!bindfs->isMounted())
            QSKIP(qPrintable(u"no FUSE home here: "_s + bindfs->error()));
        files.log = root.filePath(u"home/a.nylg"_s);
        under = root.filePath(u"source/a.nylg"_s);
    }
    if (under.isEmpty())
        under = files.log;
    const bool inPlace = moment >= Moment::CopyingAside;
    QVERIFY(files.make(inPlace, 53));
    const QString &log = files.log;
    const QString folder = QFileInfo(log).path();

    const QByteArray appended
        = writer == Writer::AppendsLong ? QByteArray(300, 'L') : QByteArray("appended meanwhile");
    const QByteArray theirs = "the chat client's new log";
    const QByteArray inside = "written at its own offset";
    // Far from both ends of the log.
    constexpr qint64 InsideAt = (1 << 20) + 4096;
    const QByteArray newer = "a newer log";
    const qint64 cutTo = 1 << 20;
    // What the other program makes of the log it finds.
    const auto theirChange = [&](QByteArray bytes) {
        switch (writer) {
        case Writer::Nobody:
        case Writer::HoldsOpen:
            return bytes;
        case Writer::Appends:
        case Writer::AppendsLong:
            return bytes + appended;
        case Writer::SavesOver:
            return theirs;
        case Writer::Cuts:
            return bytes.left(cutTo);
        case Writer::WritesInside:
            return bytes.replace(InsideAt, inside.size(), inside);
        case Writer::RenamesOver:
            return newer;
        }
        return QByteArray();
    };

    WithoutLease withoutLease(lease);
    if (!withoutLease.unavailable().isEmpty())
        QSKIP(qPrintable(u"cannot turn leases off here: "_s + withoutLease.unavailable()));

    bool acted = false;
    bool actedWell = false;
    OpenHolder holder;
    const QString target = around ? under : log;
    const auto act = [&] {
        acted = true;
        ForeignChange foreign(target, [&] {
            switch (writer) {
            case Writer::Nobody:
                return true;
            case Writer::Appends:
            case Writer::AppendsLong: {
                QFile file(target);
                return file.open(QIODevice::Append) && file.write(appended) == appended.size();
            }
            case Writer::SavesOver: {
                QFile file(target);
                return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(theirs) == theirs.size();
            }
            case Writer::Cuts:
                return QFile::resize(target, cutTo);
            case Writer::WritesInside: {
                QFile file(target);
                return file.open(QIODevice::ReadWrite) && file.seek(InsideAt) && file.write(inside) == inside.size();
            }
            case Writer::RenamesOver:
                return writeBytes(target + u".new"_s, newer)
                    && ::rename(QFile::encodeName(target + u".new"_s).constData(),
                                QFile::encodeName(target).constData())
                    == 0;
            case Writer::HoldsOpen:
                return holder.hold(QFile::encodeName(target));
            }
            return false;
        });
        actedWell = foreign.finish();
    };
    // The progress report at which it acts: the new file's copy reports three
    // times; in place, the copy aside three times, then the move three times.
    int atReport = -1;
    const QByteArray logPath = QFile::encodeName(log);
    switch (moment) {
    case Moment::Copying:
    case Moment::CopyingAside:
        atReport = 2;
        break;
    case Moment::Moving:
        atReport = 5;
        break;
    case Moment::LastChunk:
        atReport = 6;
        break;
    case Moment::BeforeSwap:
        setFault(Fault{Call::RenameOnto, {logPath}, 1, 1, 0, act});
        break;
    case Moment::AfterSwap:
        setFault(Fault{Call::RenamedOnto, {logPath}, 1, 1, 0, act});
        break;
    case Moment::BeforeLengthening:
        setFault(Fault{Call::Append, {logPath}, 1, 1, 0, act});
        break;
    case Moment::NewFileFlushed:
        // Unnamed ("#…") where the file system makes such files, else named.
        setFault(Fault{Call::Fsync,
                       {QFile::encodeName(folder) + "/#", QFile::encodeName(folder) + "/.zeved-"}, 1, 1, 0, act});
        break;
    case Moment::AfterLengthening:
    case Moment::BlockWritten:
    case Moment::Flushed: {
        const RewriteSteps::Step at = moment == Moment::AfterLengthening ? RewriteSteps::Step::Lengthened
            : moment == Moment::BlockWritten                             ? RewriteSteps::Step::BlockWritten
                                                                         : RewriteSteps::Step::Flushed;
        RewriteSteps::setHook([&, at](RewriteSteps::Step step) {
            if (step == at && !acted)
                act();
        });
        break;
    }
    }
    const auto unhook = qScopeGuard([] { RewriteSteps::setHook({}); });
    int reports = 0;
    const QString thrown = files.repair([&](qint64, qint64) {
        if (++reports == atReport)
            act();
    });
    setFaults({});
    withoutLease.end();
    if (outcome == Outcome::Unheld) {
        QVERIFY(!acted);
        QCOMPARE(thrown, QString(CannotCreate).replace(u"%log"_s, log));
        QCOMPARE(readBytes(log), files.old);
        QCOMPARE(readBytes(log + u".link"_s), files.old);
        QCOMPARE(files.start(), QStringList());
        QCOMPARE(entries(files.state), QStringList());
        return;
    }
    QVERIFY2(acted, "the other program never acted");
    QVERIFY2(actedWell, "the other program's change failed");

    const QString keptPrefix = ReadError + u"\n元の内容は "_s;
    QString copy;
    // Told from the rewrite's own writes only by the time the kernel stamps
    // it with: apart from theirs once it was looked at (Linux 6.13 on), or
    // a clock tick later.
    if (inPlace && writer == Writer::WritesInside && moment > Moment::AfterLengthening
        && !writesStampedApart(folder)) {
        QEXPECT_FAIL("", "this kernel stamps a write in the tick of the last one with the same time", Abort);
    }
    QString keptAside;
    switch (outcome) {
    case Outcome::Repaired:
        QCOMPARE(thrown, QString());
        QCOMPARE(files.note, QString());
        QCOMPARE(readBytes(log), theirChange(DefaultBlock + files.old));
        break;
    case Outcome::KeptAside: {
        QCOMPARE(thrown, QString());
        QCOMPARE(readBytes(log), DefaultBlock + files.old);
        const QString told = u"修正前のファイルに書き込まれた内容は "_s;
        QVERIFY2(files.note.startsWith(told) && files.note.endsWith(u" に残っています"_s), qPrintable(files.note));
        keptAside = files.note.mid(told.size()).section(u' ', 0, 0);
        QCOMPARE(QFileInfo(keptAside).path(), folder);
        QCOMPARE(readBytes(keptAside), theirChange(files.old));
        break;
    }
    case Outcome::Unheld:
        break;
    case Outcome::Refused:
        QCOMPARE(thrown, QString(CannotOpen).replace(u"%log"_s, log));
        QCOMPARE(readBytes(log), theirChange(files.old));
        break;
    case Outcome::Stopped:
        QCOMPARE(thrown, ReadError);
        QCOMPARE(readBytes(log), theirChange(files.old));
        break;
    case Outcome::OldBytesKept:
        QVERIFY2(thrown.startsWith(keptPrefix) && thrown.endsWith(u" に残っています"_s), qPrintable(thrown));
        copy = thrown.mid(keptPrefix.size()).section(u' ', 0, 0);
        QCOMPARE(readBytes(copy), files.old);
        if (writer == Writer::SavesOver) {
            QCOMPARE(readBytes(log), theirs);
        } else if (writer == Writer::WritesInside) {
            QCOMPARE(readBytes(log).mid(InsideAt, inside.size()), inside);
        } else {
            // Cut, and not lengthened again behind the cut.
            QCOMPARE(QFileInfo(log).size(), cutTo);
            QVERIFY(readBytes(log).startsWith(DefaultBlock));
        }
        break;
    }
    QStringList beside = {u"a.nylg"_s};
    if (inPlace) {
        beside.append(u"a.nylg.link"_s);
        // The second name keeps the file repaired, or put back where a newer
        // log took the first. Read beneath a FUSE home, which keeps what it
        // knows of each name apart.
        QCOMPARE(readBytes(under + u".link"_s), writer == Writer::RenamesOver ? files.old : readBytes(under));
    }
    if (mount == Mount::None)
        beside.append(u"program"_s);
    if (!keptAside.isEmpty())
        beside.append(QFileInfo(keptAside).fileName());
    beside.sort();
    // A FUSE home keeps a file that loses a name while open under a hidden
    // one until it is let go, and removes it a moment after.
    holder.end();
    QTRY_COMPARE_WITH_TIMEOUT(entries(folder), beside, 2000);
    // The user was told where the old bytes are: no start puts them over
    // what the other program wrote, nor tells again, nor removes them.
    const QByteArray logNow = readBytes(log);
    QCOMPARE(files.start(), QStringList());
    QCOMPARE(readBytes(log), logNow);
    if (copy.isEmpty()) {
        QCOMPARE(entries(files.state), QStringList());
        return;
    }
    QCOMPARE(readBytes(copy), files.old);
    // Once the user has removed the copy, a start clears what is left of it.
    QVERIFY(QFile::remove(copy));
    QCOMPARE(files.start(), QStringList());
    const QStringList left = entries(files.state);
    QVERIFY2(std::none_of(left.begin(), left.end(), [](const QString &name) { return name.endsWith(u".failed"_s); }),
             qPrintable(left.join(u' ')));
}

void TestRepairFaults::keepsRecording_data()
{
    QTest::addColumn<Lease>("lease");
    // A second hard link makes the repair rewrite the log in place.
    QTest::addColumn<bool>("hardLinked");
    QTest::addColumn<Size>("size");
    for (const Lease lease : {Lease::Off, Lease::StandIn}) {
        for (const Size size : {Size::FewChunks, Size::PastWriteback}) {
            const QString how = (lease == Lease::Off ? u"leases off, "_s : u"no lease (EINVAL), "_s)
                + (size == Size::FewChunks ? u"a short log"_s : u"a long log"_s);
            QTest::newRow(qPrintable(how + u": by a new file"_s)) << lease << false << size;
            QTest::newRow(qPrintable(how + u": in place: refused"_s)) << lease << true << size;
        }
    }
}

// A chat client that keeps recording without holding the log open: it opens
// the log for each line, appends it and closes it again, every 30
// milliseconds, from before the repair to after it. Every line is kept, in order: the
// repair either succeeds with the lines after the repaired bytes or is
// refused as a log held open, the log as the client left it; never a read
// error after the whole log was read.
void TestRepairFaults::keepsRecording()
{
    QFETCH(Lease, lease);
    QFETCH(bool, hardLinked);
    QFETCH(Size, size);
    WithoutLease withoutLease(lease);
    if (!withoutLease.unavailable().isEmpty())
        QSKIP(qPrintable(u"cannot turn leases off here: "_s + withoutLease.unavailable()));
    Case files;
    QVERIFY(files.make(hardLinked, 71, size));

    const auto line = [](int n) { return QByteArray("line ") + QByteArray::number(n) + '\n'; };
    std::atomic<bool> stop = false;
    std::atomic<int> written = 0;
    std::atomic<bool> wroteWell = true;
    std::thread client([&] {
        for (int n = 0; !stop; ++n) {
            QFile file(files.log);
            if (!file.open(QIODevice::Append) || file.write(line(n)) != line(n).size()) {
                wroteWell = false;
                return;
            }
            file.close();
            written = n + 1;
            QThread::usleep(30'000);
        }
    });
    const auto stopClient = [&] {
        stop = true;
        if (client.joinable())
            client.join();
    };
    const auto stopAtTheEnd = qScopeGuard(stopClient);
    QTRY_VERIFY(written >= 1);
    const QString thrown = files.repair();
    // A few lines more, after the repair.
    const int atTheEnd = written;
    QTRY_VERIFY(written >= atTheEnd + 3);
    stopClient();
    withoutLease.end();

    QVERIFY(wroteWell);
    QByteArray lines;
    for (int n = 0; n < written; ++n)
        lines += line(n);
    // In place, nothing here would hold the client off: refused before
    // anything is written.
    const QString refused = QString(hardLinked ? CannotCreate : CannotOpen).replace(u"%log"_s, files.log);
    if (hardLinked)
        QCOMPARE(thrown, refused);
    QVERIFY2(thrown.isEmpty() || thrown == refused, qPrintable(thrown));
    QCOMPARE(readBytes(files.log), (thrown.isEmpty() ? DefaultBlock : QByteArray()) + files.old + lines);
    QCOMPARE(entries(files.state), QStringList());
}

void TestRepairFaults::attributesThatCannotBeListed_data()
{
    QTest::addColumn<Lease>("lease");
    QTest::addColumn<QString>("error");
    // A new file could not be given what cannot be read: none is made.
    QTest::newRow("a lease: rewritten in place, the attributes kept") << Lease::System << QString();
    QTest::newRow("no lease (EINVAL): refused, untouched") << Lease::StandIn << CannotCreate;
}

// Listing the log's extended attributes fails with an error other than "not
// supported", as an SMB home through FUSE answers EIO: the log is repaired in
// place where a lease holds others off, or refused; either way nothing is
// left beside it, not even an empty new file.
void TestRepairFaults::attributesThatCannotBeListed()
{
    QFETCH(Lease, lease);
    QFETCH(QString, error);
    Case files;
    QVERIFY(files.make(false, 43));
    WithoutLease withoutLease(lease);
    setFault(Fault{Call::Flistxattr, {QFile::encodeName(files.log)}, 1, -1, EIO, {}});
    const QString thrown = files.repair();
    setFaults({});
    withoutLease.end();

    QCOMPARE(thrown, QString(error).replace(u"%log"_s, files.log));
    QCOMPARE(readBytes(files.log), error.isEmpty() ? DefaultBlock + files.old : files.old);
    QCOMPARE(entries(files.root.path()), (QStringList{u"a.nylg"_s, u"program"_s}));
    QCOMPARE(files.start(), QStringList());
    QCOMPARE(entries(files.state), QStringList());
}

void TestRepairFaults::stateFolderTakesNoNote_data()
{
    // The state folder's disk is full when a note is to be made there.
    QTest::addColumn<bool>("stateFull");
    QTest::newRow("a file system without unnamed files: a note names the temporary staging file") << false;
    QTest::newRow("the same, the state folder's disk full: the state folder named") << true;
}

void TestRepairFaults::stateFolderTakesNoNote()
{
    QFETCH(bool, stateFull);
    Case files;
    QVERIFY(files.make(false, 59));
    g_refuseUnnamed = true;
    const auto allow = qScopeGuard([] {
        g_refuseUnnamed = false;
        setFaults({});
    });
    if (stateFull)
        setFault(Fault{Call::Openat, {QFile::encodeName(files.state) + "/leftover-"}, 1, -1, ENOSPC, {}});
    const QString thrown = files.repair();
    setFaults({});

    QCOMPARE(thrown, stateFull ? QString(CannotCreateState).replace(u"%state"_s, files.state) : QString());
    QCOMPARE(readBytes(files.log), stateFull ? files.old : DefaultBlock + files.old);
    QCOMPARE(entries(files.root.filePath(u"program"_s)),
             stateFull ? QStringList() : QStringList{u"Temp.txt"_s});
}

void TestRepairFaults::fileSystemWithoutUnnamedFiles_data()
{
    QTest::addColumn<bool>("inPlace");
    QTest::addColumn<bool>("fails");
    // Whether the file system exchanges two names, and gives a file a
    // second name; FUSE homes give second names and no exchange, and make no
    // unnamed file either.
    QTest::addColumn<bool>("exchanges");
    QTest::addColumn<bool>("links");
    QTest::newRow("replaced by a named new file") << false << false << true << true;
    QTest::newRow("a full disk part-way: the named new file goes") << false << true << true << true;
    QTest::newRow("in place, Temp.txt through a named temporary") << true << false << true << true;
    QTest::newRow("no exchange of names: renamed over the log, the old log under a second name meanwhile")
        << false << false << false << true;
    // As on a FAT stick or an SMB home through FUSE.
    QTest::newRow("neither an exchange nor a second name: the old log renamed aside, replaced")
        << false << false << false << false;
}

void TestRepairFaults::fileSystemWithoutUnnamedFiles()
{
    QFETCH(bool, inPlace);
    QFETCH(bool, fails);
    QFETCH(bool, exchanges);
    QFETCH(bool, links);
    Case files;
    QVERIFY(files.make(inPlace, 31));
    struct stat before {};
    QCOMPARE(::stat(QFile::encodeName(files.log).constData(), &before), 0);
    g_refuseUnnamed = true;
    const auto allow = qScopeGuard([] {
        g_refuseUnnamed = false;
        setFaults({});
    });
    const QByteArray temporaries = QFile::encodeName(files.root.path()) + "/.zeved-";
    std::atomic<int> written = 0;
    if (fails)
        setFault(Fault{Call::Pwrite, {temporaries}, 2, -1, ENOSPC, {}});
    if (!exchanges) {
        setFaults({Fault{Call::Exchange, {temporaries}, 1, -1, EINVAL, {}},
                   Fault{Call::Linkat, {temporaries}, 1, links ? 0 : -1, EPERM, {}},
                   Fault{Call::Pwrite, {temporaries}, 1, -1, 0, [&] { ++written; }}});
    }

    const QString thrown = files.repair();
    setFaults({});
    if (!exchanges)
        QVERIFY(written.load() > 0);
    struct stat after {};
    QCOMPARE(::stat(QFile::encodeName(files.log).constData(), &after), 0);
    QCOMPARE(after.st_ino != before.st_ino, !inPlace && !fails);

    QCOMPARE(thrown, fails ? WriteError : QString());
    QCOMPARE(readBytes(files.log), fails ? files.old : DefaultBlock + files.old);
    QStringList expected = {u"a.nylg"_s, u"program"_s};
    if (inPlace)
        expected.insert(1, u"a.nylg.link"_s);
    QCOMPARE(entries(files.root.path()), expected);
    QCOMPARE(entries(files.root.filePath(u"program"_s)), QStringList{u"Temp.txt"_s});
    // The notes that named the temporaries went with them.
    QCOMPARE(entries(files.state), QStringList());
}

void TestRepairFaults::startLeavesWhatARepairIsMaking_data()
{
    // What another instance's repair is making in the state folder as this
    // start runs: made, but not yet locked as in use.
    QTest::addColumn<bool>("backupFolder");
    // The repair still holds the state folder while it makes it.
    QTest::addColumn<bool>("making");

    QTest::newRow("a backup folder, its copy not yet locked: left") << true << true;
    QTest::newRow("a backup folder no repair is making: removed") << true << false;
    QTest::newRow("a note, not yet locked: left") << false << true;
    QTest::newRow("a note no repair is making: removed") << false << false;
}

void TestRepairFaults::startLeavesWhatARepairIsMaking()
{
    QFETCH(bool, backupFolder);
    QFETCH(bool, making);
    Case files;
    QVERIFY(files.make(false, 61));
    QVERIFY(QDir().mkpath(files.state));
    const QString made = QDir(files.state).filePath(backupFolder ? u"backup-Ab12Cd"_s : u"leftover-ab12cd34"_s);
    if (backupFolder) {
        QVERIFY(QDir().mkpath(made));
        QVERIFY(writeBytes(made + u"/a.nylg"_s, "being copied"));
    } else {
        QVERIFY(writeBytes(made, QByteArray()));
    }
    // As a repair holds it: a lock of its own, shared.
    const int folder = ::open(QFile::encodeName(files.state).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(folder >= 0);
    const auto close = qScopeGuard([folder] { ::close(folder); });
    if (making)
        QCOMPARE(::flock(folder, LOCK_SH), 0);

    QCOMPARE(files.start(), QStringList());
    QCOMPARE(QFileInfo::exists(made), making);
    QVERIFY(QFileInfo::exists(files.log));
}

void TestRepairFaults::startRemovesTheTemporaryANoteNames_data()
{
    QTest::addColumn<QString>("named");
    QTest::addColumn<bool>("held");
    // In a folder whose path, with the temporary's name, is longer than the
    // system takes in one call.
    QTest::addColumn<bool>("deepFolder");
    QTest::addColumn<bool>("removed");
    // What a repair ended part-way leaves where no unnamed file could be made.
    QTest::newRow("a temporary of this program") << u".zeved-Ab12Cd"_s << false << false << true;
    QTest::newRow("a temporary in a folder of a path near the longest there is")
        << u".zeved-Ab12Cd"_s << false << true << true;
    // A note is only a hint: it never removes what this program does not name so.
    QTest::newRow("a file of another name") << u"a.nylg"_s << false << false << false;
    QTest::newRow("a note its repair still holds") << u".zeved-Ab12Cd"_s << true << false << false;
}

void TestRepairFaults::startRemovesTheTemporaryANoteNames()
{
    QFETCH(QString, named);
    QFETCH(bool, held);
    QFETCH(bool, deepFolder);
    QFETCH(bool, removed);
    Case files;
    QVERIFY(files.make(false, 37));
    QByteArray folder = QFile::encodeName(files.root.path());
    if (deepFolder) {
        // Near PATH_MAX: the folder can still be named in one call, but not
        // the temporary inside it.
        while (folder.size() < PATH_MAX - 12) {
            folder += '/' + QByteArray(std::min<qsizetype>(200, PATH_MAX - 13 - folder.size()), 'd');
            QCOMPARE(::mkdir(folder.constData(), 0700), 0);
        }
        QVERIFY(folder.size() + 1 + named.size() >= PATH_MAX);
    }
    const int folderFd = ::open(folder.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(folderFd >= 0);
    const auto closeFolder = qScopeGuard([folderFd] { ::close(folderFd); });
    const QByteArray name = QFile::encodeName(named);
    struct stat info {};
    if (::fstatat(folderFd, name.constData(), &info, 0) != 0) {
        const int fd = ::openat(folderFd, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, "partial", 7), ssize_t(7));
        ::close(fd);
    }
    QVERIFY(QDir().mkpath(files.state));
    const QString note = QDir(files.state).filePath(u"leftover-0a1b2c3d"_s);
    QVERIFY(writeBytes(note, recordText("zeved leftovers 1", RecordFields{{"new", folder + '/' + name}})));
    const int holder = held ? ::open(QFile::encodeName(note).constData(), O_RDONLY | O_CLOEXEC) : -1;
    const auto release = qScopeGuard([holder] {
        if (holder >= 0)
            ::close(holder);
    });
    if (held)
        QCOMPARE(::flock(holder, LOCK_EX), 0);

    RecordingDialogs dialogs;
    RestoreInterruptedRepairs(files.state, dialogs);

    QCOMPARE(::fstatat(folderFd, name.constData(), &info, 0) == 0, !removed);
    QCOMPARE(QFileInfo::exists(note), held);
    QVERIFY(dialogs.calls.isEmpty());
    QVERIFY(QFileInfo::exists(files.log));
}

QTEST_APPLESS_MAIN(TestRepairFaults)
#include "tst_repairfaults.moc"
