// A repair whose system calls fail one at a time: a flaky network mount, a
// full or copy-on-write disk, an I/O error. The calls are replaced in this
// program by stand-ins that fail as told and otherwise call the C library.

#include "InterruptedRepairs.h"
#include "RecordingDialogs.h"
#include "RepairCurrentFile.h"
#include "RepairError.h"
#include "LinuxFixture.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <functional>
#include <optional>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace fixture;

namespace {

enum class Call { Stat, Fstat, Fchmod, Pwrite, Pread, Fsync, SyncFileRange, Renameat, CopyFileRange, Unlink };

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
};

std::optional<Fault> g_fault;
// Whether copy_file_range copies; else it refuses, so that every byte goes
// through pwrite, where most faults are.
bool g_kernelCopy = false;
// Whether the file system refuses unnamed files (O_TMPFILE), as some do.
std::atomic<bool> g_refuseUnnamed = false;
// Counted from the repair's own threads too (the writeback of a large copy).
std::atomic<int> g_seen = 0;

QByteArray pathOfDescriptor(int fd)
{
    char path[4096];
    const ssize_t length = ::readlink(("/proc/self/fd/" + QByteArray::number(fd)).constData(), path, sizeof path);
    return length < 0 ? QByteArray() : QByteArray(path, length);
}

// True when this call is to fail; errno is then set.
bool shouldFail(Call call, const QByteArray &path)
{
    if (!g_fault || g_fault->call != call
        || std::none_of(g_fault->pathParts.begin(), g_fault->pathParts.end(),
                        [&](const QByteArray &part) { return path.contains(part); })) {
        return false;
    }
    const int seen = ++g_seen;
    if (seen < g_fault->first || (g_fault->count >= 0 && seen >= g_fault->first + g_fault->count))
        return false;
    if (g_fault->instead) {
        g_fault->instead();
        return false;
    }
    errno = g_fault->error;
    return true;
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
    if (shouldFail(Call::Pwrite, pathOfDescriptor(fd)))
        return -1;
    static const auto real = next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    return real(fd, data, size, offset);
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

int fsync(int fd)
{
    if (shouldFail(Call::Fsync, pathOfDescriptor(fd)))
        return -1;
    static const auto real = next<int (*)(int)>("fsync");
    return real(fd);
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
    if (shouldFail(Call::Renameat, pathOfDescriptor(fromFolder) + '/' + from))
        return -1;
    static const auto real = next<int (*)(int, const char *, int, const char *)>("renameat");
    return real(fromFolder, from, toFolder, to);
}

int renameat2(int fromFolder, const char *from, int toFolder, const char *to, unsigned int flags) noexcept
{
    if (shouldFail(Call::Renameat, pathOfDescriptor(fromFolder) + '/' + from))
        return -1;
    static const auto real = next<int (*)(int, const char *, int, const char *, unsigned int)>("renameat2");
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

} // extern "C"

namespace {

const QString CannotOpen = u"ファイル %log は開けません"_s;
const QString CannotCreate = u"ファイル %log を作成できません"_s;
const QString ReadError = u"ストリームからの読み込みエラー"_s;
const QString WriteError = u"ストリームへの書き込みエラー"_s;

// Which of the log's files a fault hits.
enum class Target { Log, NewFile, Copy, Record };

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

    QString repair() const
    {
        RecordingDialogs dialogs;
        return repairAndCatch({log, [] { return RepairSettings{}; }, root.filePath(u"program"_s), dialogs, {}, state});
    }
};

} // namespace

class TestRepairFaults : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void failingCall_data();
    void failingCall();
    void putBackFailsThenStartRestores();
    void writerAtTheRename_data();
    void writerAtTheRename();
    void fileSystemWithoutUnnamedFiles_data();
    void fileSystemWithoutUnnamedFiles();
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

    QTest::newRow("size lookup of the log fails (EIO): open error")
        << false << Call::Stat << Target::Log << 1 << EIO << CannotOpen << false << Size::FewChunks << 1 << false;
    QTest::newRow("status of the opened log fails") << false << Call::Fstat << Target::Log << 1 << EIO << ReadError
                                                    << false << Size::FewChunks << 1 << false;
    QTest::newRow("status of the log fails before the rename")
        << false << Call::Fstat << Target::Log << 2 << EIO << ReadError << false << Size::FewChunks << 1 << false;
    QTest::newRow("permissions cannot be given to the new file: rewritten in place, mode kept")
        << false << Call::Fchmod << Target::NewFile << 1 << EPERM << QString() << true << Size::FewChunks << 1 << false;
    QTest::newRow("permissions fail once the bytes are written")
        << false << Call::Fchmod << Target::NewFile << 2 << EIO << WriteError << false << Size::FewChunks << 1 << false;
    QTest::newRow("full disk while the new file is written")
        << false << Call::Pwrite << Target::NewFile << 2 << ENOSPC << WriteError << false << Size::FewChunks << 1 << false;
    QTest::newRow("new file's sync fails") << false << Call::Fsync << Target::NewFile << 1 << EIO << WriteError
                                           << false << Size::FewChunks << 1 << false;
    QTest::newRow("rename over the log fails")
        << false << Call::Renameat << Target::NewFile << 1 << EIO << CannotCreate << false << Size::FewChunks << 1 << false;
    QTest::newRow("in place: status of the log fails") << true << Call::Fstat << Target::Log << 2 << EIO
                                                       << ReadError << false << Size::FewChunks << 1 << false;
    QTest::newRow("in place: full disk for the copy of the old bytes")
        << true << Call::Pwrite << Target::Copy << 2 << ENOSPC << WriteError << false << Size::FewChunks << 1 << false;
    QTest::newRow("in place: the copy's sync fails") << true << Call::Fsync << Target::Copy << 1 << EIO
                                                     << WriteError << false << Size::FewChunks << 1 << false;
    QTest::newRow("in place: full disk as the block is written, put back")
        << true << Call::Pwrite << Target::Log << 1 << ENOSPC << WriteError << false << Size::FewChunks << 1 << false;
    QTest::newRow("in place: no space for copy-on-write part-way, put back")
        << true << Call::Pwrite << Target::Log << 3 << ENOSPC << WriteError << false << Size::FewChunks << 1 << false;
    QTest::newRow("in place: the log's sync fails, put back")
        << true << Call::Fsync << Target::Log << 1 << EIO << WriteError << false << Size::FewChunks << 1 << false;

    // A copy longer than the writeback window: the disk takes the first bytes
    // on another thread while the copy goes on.
    QTest::newRow("full disk after the writeback has started")
        << false << Call::Pwrite << Target::NewFile << 36 << ENOSPC << WriteError << false << Size::PastWriteback << 1 << false;
    QTest::newRow("in place: full disk for the copy after its writeback has started")
        << true << Call::Pwrite << Target::Copy << 36 << ENOSPC << WriteError << false << Size::PastWriteback << 1 << false;
    QTest::newRow("early writeback refused: the final sync decides, repaired")
        << false << Call::SyncFileRange << Target::NewFile << 1 << EIO << QString() << true << Size::PastWriteback << 1 << false;

    // A call that keeps failing is given up after a bounded number of tries.
    QTest::newRow("a write interrupted again and again: write error, no hang")
        << false << Call::Pwrite << Target::NewFile << 1 << EINTR << WriteError << false << Size::FewChunks << -1
        << false;
    QTest::newRow("a read interrupted again and again: read error, no hang")
        << false << Call::Pread << Target::Log << 1 << EINTR << ReadError << false << Size::FewChunks << -1 << false;
    QTest::newRow("in place: the copy's sync told to try again and again: write error, log untouched")
        << true << Call::Fsync << Target::Copy << 1 << EAGAIN << WriteError << false << Size::FewChunks << -1
        << false;
    QTest::newRow("the kernel copy interrupted again and again: copied through a buffer, repaired")
        << false << Call::CopyFileRange << Target::NewFile << 1 << EINTR << QString() << true << Size::FewChunks
        << -1 << true;
    // The kernel's copy may need space where writing over the log's own
    // blocks needs none.
    QTest::newRow("in place: the kernel copy finds the disk full from its third call on: repaired through a buffer")
        << true << Call::CopyFileRange << Target::Log << 3 << ENOSPC << QString() << true << Size::FewChunks << -1
        << true;
    QTest::newRow("in place: the kernel copy fails with an I/O error: repaired through a buffer")
        << true << Call::CopyFileRange << Target::Log << 1 << EIO << QString() << true << Size::FewChunks << 1
        << true;
    // A success is never undone by its record.
    QTest::newRow("in place: the record cannot be removed (I/O error): repaired, no start undoes it")
        << true << Call::Unlink << Target::Record << 1 << EIO << QString() << true << Size::FewChunks << -1 << false;
    QTest::newRow("in place: the record's removal fails once (disk full): repaired, no start undoes it")
        << true << Call::Unlink << Target::Record << 1 << ENOSPC << QString() << true << Size::FewChunks << 1
        << false;
    QTest::newRow("in place: the record's removal interrupted again and again: repaired, no start undoes it")
        << true << Call::Unlink << Target::Record << 1 << EINTR << QString() << true << Size::FewChunks << -1
        << false;
    QTest::newRow("in place: the record cannot be marked completed: put back, not reported repaired")
        << true << Call::Pwrite << Target::Record << 1 << ENOSPC << WriteError << false << Size::FewChunks << 1
        << false;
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
                                       {".restore"}};
    g_fault = Fault{call, parts[int(target)], first, count, error, {}};
    g_seen = 0;
    g_kernelCopy = kernelCopy;
    const auto clear = qScopeGuard([] {
        g_fault.reset();
        g_kernelCopy = false;
    });
    const QString thrown = files.repair();
    g_fault.reset();
    QVERIFY2(g_seen >= first, "the failing call was not reached");

    QCOMPARE(thrown, QString(expectedError).replace(u"%log"_s, log));
    QCOMPARE(readBytes(log), repaired ? DefaultBlock + old : old);
    struct stat after {};
    QCOMPARE(::lstat(QFile::encodeName(log).constData(), &after), 0);
    QCOMPARE(after.st_mode, before.st_mode);
    if (inPlace || !repaired)
        QCOMPARE(after.st_ino, before.st_ino);
    // Nothing is left beside the log or in the state folder.
    QStringList expected = {u"a.nylg"_s, u"program"_s};
    if (inPlace)
        expected.insert(1, u"a.nylg.link"_s);
    QCOMPARE(entries(files.root.path()), expected);
    // A record that could not be removed is marked completed, for the next start.
    if (call != Call::Unlink)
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
    // The test holds the log open for writing from before the repair, as a
    // chat client may: no lease is granted then.
    QTest::addColumn<bool>("heldOpen");

    QTest::newRow("another program opens the log to append just before the rename") << false;
    QTest::newRow("a program that holds the log open appends just before the rename") << true;
}

void TestRepairFaults::writerAtTheRename()
{
    QFETCH(bool, heldOpen);

    Case files;
    QVERIFY(files.make(false, 31));
    const QString &log = files.log;
    const QByteArray appended = "written as the repair renamed";
    const int held = heldOpen ? ::open(QFile::encodeName(log).constData(), O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
    QVERIFY(!heldOpen || held >= 0);
    const auto closeHeld = qScopeGuard([&] {
        if (held >= 0)
            ::close(held);
    });

    std::unique_ptr<ForeignChange> foreign;
    const QByteArray root = QFile::encodeName(files.root.path());
    g_fault = Fault{Call::Renameat, {root + "/.zeved-"}, 1, 1, 0, [&] {
                        foreign = std::make_unique<ForeignChange>([&] {
                            if (held >= 0) {
                                QVERIFY(::write(held, appended.constData(), size_t(appended.size()))
                                        == appended.size());
                                return;
                            }
                            QFile file(log);
                            if (file.open(QIODevice::Append))
                                file.write(appended);
                        });
                    }};
    g_seen = 0;
    const auto clear = qScopeGuard([] { g_fault.reset(); });
    const QString thrown = files.repair();
    g_fault.reset();
    foreign.reset();
    QVERIFY2(g_seen >= 1, "the rename was not reached");

    QCOMPARE(thrown, ReadError);
    QCOMPARE(readBytes(log), files.old + appended);
    QCOMPARE(entries(files.root.path()), (QStringList{u"a.nylg"_s, u"program"_s}));
}

void TestRepairFaults::putBackFailsThenStartRestores()
{
    Case files;
    QVERIFY(files.make(true, 29));
    const QString &log = files.log;
    const QString &state = files.state;
    const QByteArray &old = files.old;

    // The disk fills up after the block and one chunk, and stays full: the
    // old bytes cannot be written back either.
    g_fault = Fault{Call::Pwrite, {QFile::encodeName(log)}, 3, -1, ENOSPC, {}};
    g_seen = 0;
    const auto clear = qScopeGuard([] { g_fault.reset(); });
    const QString thrown = files.repair();
    g_fault.reset();

    const QString prefix = WriteError + u"\n元の内容は "_s;
    QVERIFY2(thrown.startsWith(prefix) && thrown.endsWith(u" に残っています"_s), qPrintable(thrown));
    const QString copy = thrown.mid(prefix.size()).section(u' ', 0, 0);
    QVERIFY(copy.startsWith(state + u"/backup-"_s));
    QCOMPARE(readBytes(copy), old);
    QVERIFY(readBytes(log) != old);

    // Space again, and the next start puts the log back.
    RecordingDialogs startDialogs;
    RestoreInterruptedRepairs(state, startDialogs);
    QCOMPARE(startDialogs.calls,
             (QList<RecordingDialogs::Call>{RecordingDialogs::beep(zeved::Beep::Information),
                                            RecordingDialogs::message(
                                                u"修正の途中で終了したファイル %1 を元に戻しました"_s.arg(log))}));
    QCOMPARE(readBytes(log), old);
    QCOMPARE(readBytes(log + u".link"_s), old);
    QCOMPARE(entries(state), QStringList());
}

void TestRepairFaults::fileSystemWithoutUnnamedFiles_data()
{
    QTest::addColumn<bool>("inPlace");
    QTest::addColumn<bool>("fails");
    QTest::newRow("replaced by a named new file") << false << false;
    QTest::newRow("a full disk part-way: the named new file goes") << false << true;
    QTest::newRow("in place, Temp.txt through a named temporary") << true << false;
}

void TestRepairFaults::fileSystemWithoutUnnamedFiles()
{
    QFETCH(bool, inPlace);
    QFETCH(bool, fails);
    Case files;
    QVERIFY(files.make(inPlace, 31));
    g_refuseUnnamed = true;
    const auto allow = qScopeGuard([] {
        g_refuseUnnamed = false;
        g_fault.reset();
    });
    if (fails)
        g_fault = Fault{Call::Pwrite, {QFile::encodeName(files.root.path()) + "/.zeved-"}, 2, -1, ENOSPC, {}};
    g_seen = 0;

    const QString thrown = files.repair();
    g_fault.reset();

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

void TestRepairFaults::startRemovesTheTemporaryANoteNames_data()
{
    QTest::addColumn<QString>("named");
    QTest::addColumn<bool>("held");
    QTest::addColumn<bool>("removed");
    // What a repair ended part-way leaves where no unnamed file could be made.
    QTest::newRow("a temporary of this program") << u".zeved-Ab12Cd"_s << false << true;
    // A note is only a hint: it never removes what this program does not name so.
    QTest::newRow("a file of another name") << u"a.nylg"_s << false << false;
    QTest::newRow("a note its repair still holds") << u".zeved-Ab12Cd"_s << true << false;
}

void TestRepairFaults::startRemovesTheTemporaryANoteNames()
{
    QFETCH(QString, named);
    QFETCH(bool, held);
    QFETCH(bool, removed);
    Case files;
    QVERIFY(files.make(false, 37));
    const QString temporary = files.root.filePath(named);
    if (!QFileInfo::exists(temporary))
        QVERIFY(writeBytes(temporary, "partial"));
    QVERIFY(QDir().mkpath(files.state));
    const QString note = QDir(files.state).filePath(u"temporary-Xy34Zw"_s);
    QVERIFY(writeBytes(note, QFile::encodeName(temporary)));
    const int holder = held ? ::open(QFile::encodeName(note).constData(), O_RDONLY | O_CLOEXEC) : -1;
    const auto release = qScopeGuard([holder] {
        if (holder >= 0)
            ::close(holder);
    });
    if (held)
        QCOMPARE(::flock(holder, LOCK_EX), 0);

    RecordingDialogs dialogs;
    RestoreInterruptedRepairs(files.state, dialogs);

    QCOMPARE(QFileInfo::exists(temporary), !removed);
    QCOMPARE(QFileInfo::exists(note), held);
    QVERIFY(dialogs.calls.isEmpty());
    QVERIFY(QFileInfo::exists(files.log));
}

QTEST_APPLESS_MAIN(TestRepairFaults)
#include "tst_repairfaults.moc"
