/*
 * Wraps system calls so that a caller gets a complete result or a plain failure. Calls that a
 * signal may interrupt go through retrying(), and a short read or write is continued where it
 * stopped. New files and folders get random names, drawn again on a clash, and the sync functions
 * share one rule for file systems that do not sync.
 */
#include "UnixFile.h"

#include <QRandomGenerator>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace UnixFile {

void FdTraits::close(int fd)
{
    ::close(fd);
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool unchanged(const struct stat &before, const struct stat &after)
{
    return sameFile(before, after) && before.st_size == after.st_size
        && before.st_mtim.tv_sec == after.st_mtim.tv_sec && before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
}

namespace {

QByteArray randomSuffix()
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QByteArray suffix(6, Qt::Uninitialized);
    // sizeof counts the closing zero byte, so 1 is taken off; bounded() excludes its upper limit,
    // which leaves the indexes 0 to 61.
    for (char &c : suffix)
        c = letters[QRandomGenerator::system()->bounded(int(sizeof letters - 1))];
    return suffix;
}

constexpr int NameAttempts = 100;

} // namespace

QByteArray temporaryName()
{
    return ".zeved-" + randomSuffix();
}

Fd createTemporary(int folder, QByteArray &name, mode_t mode, const char *prefix)
{
    for (int attempt = 0; attempt < NameAttempts; ++attempt) {
        name = prefix + randomSuffix();
        const int fd = retrying([&] {
            return ::openat(folder, name.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                            mode);
        });
        if (fd >= 0)
            return Fd(fd);
        // O_EXCL makes a taken name fail with EEXIST, the one error that another name can cure.
        // When the attempts run out, errno is still EEXIST.
        if (errno != EEXIST)
            return Fd();
    }
    return Fd();
}

QByteArray createTemporaryFolder(const QByteArray &parent, const char *prefix)
{
    for (int attempt = 0; attempt < NameAttempts; ++attempt) {
        const QByteArray path = parent + '/' + prefix + randomSuffix();
        if (retrying([&] { return ::mkdir(path.constData(), 0700); }) == 0)
            return path;
        if (errno != EEXIST)
            return {};
    }
    return {};
}

bool writeAllAt(int fd, const char *data, qint64 size, qint64 offset)
{
    for (qint64 done = 0; done < size;) {
        const ssize_t written
            = retrying([&] { return ::pwrite(fd, data + done, size_t(size - done), offset + done); });
        // A zero counts as a failure too: it would leave `done` where it is, and the loop would
        // not end. A size of 0 succeeds without a call.
        if (written <= 0)
            return false;
        done += written;
    }
    return true;
}

qint64 readAllAt(int fd, char *data, qint64 size, qint64 offset)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t got = retrying([&] { return ::pread(fd, data + done, size_t(size - done), offset + done); });
        if (got < 0)
            return -1;
        // The end of the file is no error: asking for 10 bytes of a 4-byte file returns 4, so the
        // caller must compare the count.
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

Fd lockFolder(const QByteArray &folder, int operation)
{
    Fd fd(retrying([&] { return ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    // With LOCK_NB a lock held elsewhere gives EWOULDBLOCK, which is EAGAIN on Linux, so it is
    // asked for up to RetryLimit times, 1 ms apart, before this gives up.
    if (fd.isOpen() && retrying([&] { return ::flock(fd.get(), operation); }) != 0)
        return Fd();
    return fd;
}

QByteArray folderOf(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0)
        return ".";
    // "/a/b" gives "/a". For "/a" the slash is at 0 and left(0) would be empty, so the root is
    // named outright.
    return slash == 0 ? QByteArray("/") : path.left(slash);
}

QByteArray nameOf(const QByteArray &path)
{
    // Without a slash lastIndexOf() gives -1, so mid(0) returns the whole path.
    return path.mid(path.lastIndexOf('/') + 1);
}

namespace {

bool syncsNothing(int error)
{
    return error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS;
}

} // namespace

bool sync(int fd)
{
    // errno is looked at only once the call has failed; after a success it may hold an older
    // error.
    return retrying([&] { return ::fsync(fd); }) == 0 || syncsNothing(errno);
}

bool syncData(int fd)
{
    return retrying([&] { return ::fdatasync(fd); }) == 0 || syncsNothing(errno);
}

bool syncFolder(const QByteArray &folder)
{
    // Opened for reading, not with O_PATH, whose descriptors fsync() refuses.
    const Fd fd(retrying([&] { return ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    return fd.isOpen() && sync(fd.get());
}

} // namespace UnixFile
