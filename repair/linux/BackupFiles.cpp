#include "BackupFiles.h"

#include "ByteCopy.h"
#include "FileNameBytes.h"
#include "UnixFile.h"

#include <cerrno>

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace BackupFiles {

namespace {

QByteArray bytes(const QString &path)
{
    return FileNameBytes::encode(path);
}

int fd(Native file)
{
    return int(file);
}

// A lock of flock() rather than fcntl(): it belongs to the open file, so a
// start in this same process still finds a copy held. Without waiting, a
// held copy is said so at once: EWOULDBLOCK is EAGAIN, which retrying()
// would wait out.
bool holdAlone(int descriptor, bool wait)
{
    for (int attempt = 1;; ++attempt) {
        if (::flock(descriptor, wait ? LOCK_EX : LOCK_EX | LOCK_NB) == 0)
            return true;
        // An interrupted call is tried again, up to RetryLimit tries in all; another error ends
        // the loop with errno left for the caller.
        if (errno != EINTR || attempt >= UnixFile::RetryLimit)
            return false;
    }
}

// Why a log could not be opened. A log missing from its folder (ENOENT) is
// out of reach, not gone: the folder may be a mount folder whose disk is
// absent, or the disk of a record whose volume a start cannot tell apart; a
// later start puts it back once it is there again.
LogOpened notOpened(int error)
{
    if (error == EACCES || error == EPERM || error == EROFS || error == ETXTBSY || error == EAGAIN)
        return LogOpened::NotWritable;
    if (error == ELOOP || error == ENOTDIR || error == EISDIR || error == ENXIO)
        return LogOpened::Changed;
    return LogOpened::Unreachable;
}

} // namespace

bool NativeFileTraits::isOpen(Value file)
{
    // Descriptor 0 is valid, and a failed open() gives -1, which becomes a File that is not open.
    return file >= 0;
}

void NativeFileTraits::close(Value file)
{
    ::close(fd(file));
}

File createNew(const QString &path, Holding holding)
{
    const QByteArray name = bytes(path);
    File file(UnixFile::retrying([&] {
        // O_EXCL refuses a name already taken, even by a link, so success means that this call
        // made the file. Mode 0600 keeps other users out.
        return ::openat(AT_FDCWD, name.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
    if (file.isOpen() && holding == Holding::Held && !holdAlone(fd(file.get()), true)) {
        ::unlink(name.constData());
        return File();
    }
    return file;
}

OpenedFile openHeld(const QString &path)
{
    const QByteArray name = bytes(path);
    OpenedFile opened;
    opened.file = File(UnixFile::retrying([&] { return ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
    if (!opened.file.isOpen()) {
        // Gone is kept for a missing name; a link there fails with ELOOP and counts as Failed.
        opened.how = errno == ENOENT ? Opened::Gone : Opened::Failed;
        return opened;
    }
    if (!holdAlone(fd(opened.file.get()), false)) {
        // errno is read before the file is closed on the next line, since closing may change it.
        opened.how = errno == EWOULDBLOCK ? Opened::InUse : Opened::Failed;
        opened.file = File();
        return opened;
    }
    opened.how = Opened::Yes;
    return opened;
}

bool writeAt(Native file, const QByteArray &data, qint64 offset)
{
    return UnixFile::writeAllAt(fd(file), data.constData(), data.size(), offset);
}

qint64 readAt(Native file, char *data, qint64 size, qint64 offset)
{
    return UnixFile::readAllAt(fd(file), data, size, offset);
}

bool resize(Native file, qint64 size)
{
    // Works both ways: a shorter size cuts the end off, a longer one adds bytes that read as zero.
    return UnixFile::retrying([&] { return ::ftruncate(fd(file), size); }) == 0;
}

bool flush(Native file)
{
    return UnixFile::sync(fd(file));
}

qint64 copyToEnd(Native from, qint64 fromOffset, Native to, qint64 toOffset,
                 const std::function<void(qint64 copied)> &copiedSoFar, const std::function<void()> &beforeEachWrite)
{
    // The leading :: picks the global function; without it the name would find this function again
    // and recurse.
    return ::copyToEnd(fd(from), fromOffset, fd(to), toOffset, copiedSoFar, beforeEachWrite);
}

std::optional<Identity> identify(Native file)
{
    struct stat info {};
    if (::fstat(fd(file), &info) != 0)
        return {};
    return Identity{.volume = quint64(info.st_dev),
                    .index = quint64(info.st_ino),
                    .size = info.st_size,
                    .lastWrite = quint64(info.st_mtim.tv_sec) * 1'000'000'000 + quint64(info.st_mtim.tv_nsec),
                    .links = quint32(info.st_nlink),
                    .regular = S_ISREG(info.st_mode)};
}

bool renameDurably(const QString &from, const QString &to)
{
    const QByteArray target = bytes(to);
    // An existing target is replaced. False can also mean that the rename happened but the folder
    // sync failed.
    return UnixFile::retrying([&] { return ::rename(bytes(from).constData(), target.constData()); }) == 0
        && UnixFile::syncFolder(UnixFile::folderOf(target));
}

bool removeDurably(const QString &path)
{
    // Through its folder: the whole path may be longer than a path the
    // system takes at once.
    const QByteArray whole = bytes(path);
    const QByteArray folderPath = UnixFile::folderOf(whole);
    const UnixFile::Fd folder(
        UnixFile::retrying([&] { return ::open(folderPath.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    // With no folder there is no file in it either, so ENOENT counts as removed.
    if (!folder.isOpen())
        return errno == ENOENT;
    const QByteArray name = UnixFile::nameOf(whole);
    if (UnixFile::retrying([&] { return ::unlinkat(folder.get(), name.constData(), 0); }) != 0)
        return errno == ENOENT;
    UnixFile::syncFolder(folderPath);
    return true;
}

bool removeUnlessHeld(const QString &path)
{
    const QByteArray name = bytes(path);
    const UnixFile::Fd file(::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.isOpen() && ::flock(file.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return false;
    // Only a lock held elsewhere keeps the file. One that could not be opened still gets here, and
    // a link is removed itself, not its target.
    return ::unlink(name.constData()) == 0 || errno == ENOENT;
}

bool renameIfFree(const QString &from, const QString &to)
{
    const QByteArray target = bytes(to);
    return UnixFile::retrying([&] {
               // RENAME_NOREPLACE makes the check and the rename one step, so a target that
               // appears meanwhile is not overwritten.
               return ::renameat2(AT_FDCWD, bytes(from).constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE);
           }) == 0
        && UnixFile::syncFolder(UnixFile::folderOf(target));
}

bool exists(const QString &path)
{
    struct stat info {};
    // lstat() does not follow links, so a link whose target is missing still counts as existing.
    return ::lstat(bytes(path).constData(), &info) == 0;
}

File openToRead(const QString &path)
{
    // O_NONBLOCK keeps the open from waiting on a pipe that has no writer.
    return File(UnixFile::retrying(
        [&] { return ::open(bytes(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
}

bool folderAnswers(const QString &folder)
{
    return folderVolume(folder).has_value();
}

QString createFolder(const QString &parent, const QString &prefix)
{
    const QByteArray made = UnixFile::createTemporaryFolder(bytes(parent), bytes(prefix).constData());
    return made.isEmpty() ? QString() : FileNameBytes::decode(made);
}

bool removeEmptyFolder(const QString &path)
{
    // rmdir() refuses a folder that still holds something, so no file is lost here.
    return ::rmdir(bytes(path).constData()) == 0;
}

std::optional<quint64> folderVolume(const QString &folder)
{
    struct stat info {};
    if (::stat(bytes(folder).constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return {};
    return quint64(info.st_dev);
}

File lockFolder(const QString &folder, FolderUse use)
{
    // Makers share the lock, so several can work at once; the other use asks for it alone and
    // fails at once while a maker holds it. release() hands the descriptor over, so that it has
    // one owner.
    return File(UnixFile::lockFolder(bytes(folder), use == FolderUse::Making ? LOCK_SH : LOCK_EX | LOCK_NB).release());
}

LogToRestore openLogToRestore(const QString &path)
{
    // The record keeps the path the log was reached by at the end of any
    // link: a link there now is another file.
    const QByteArray name = bytes(path);
    LogToRestore log;
    // Tried again for a while where another instance holds a lease on it.
    log.file = File(UnixFile::retrying(
        [&] { return ::open(name.constData(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY); },
        std::chrono::milliseconds(10)));
    log.how = log.file.isOpen() ? LogOpened::Yes : notOpened(errno);
    return log;
}

MadeFile createNewToKeep(const QString &path)
{
    const QByteArray name = bytes(path);
    MadeFile made;
    made.file = File(UnixFile::retrying([&] {
        return ::openat(AT_FDCWD, name.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                        0666);
    }));
    const int error = errno;
    if (made.file.isOpen())
        made.how = Made::Yes;
    else if (error == EACCES || error == EPERM || error == EROFS || error == ENOENT || error == ENOTDIR)
        made.how = Made::FolderTakesNone;
    return made;
}

bool flushData(Native file)
{
    return UnixFile::syncData(fd(file));
}

// A failed look, or one that cannot tell whether this user may write the
// file, is Unknown. Root may write a file whose mode says read-only: the mode
// is the user's word, and decides.
NameHolds whatIsAt(const QString &path)
{
    const QByteArray name = bytes(path);
    struct stat info {};
    if (::lstat(name.constData(), &info) != 0)
        return errno == ENOENT ? NameHolds::Nothing : NameHolds::Unknown;
    if (S_ISLNK(info.st_mode))
        return NameHolds::Link;
    if (S_ISDIR(info.st_mode))
        return NameHolds::Folder;
    if (!S_ISREG(info.st_mode))
        return NameHolds::Other;
    return (info.st_mode & S_IWUSR) && ::faccessat(AT_FDCWD, name.constData(), W_OK, AT_EACCESS) == 0
        ? NameHolds::WritableFile
        : NameHolds::ReadOnlyFile;
}

} // namespace BackupFiles
