#pragma once

// Small helpers over the system's file calls, shared by the Linux parts of
// the repair. Every call's result is checked by the caller; none of them
// turns a failure into a zero.

#include "OwnedFile.h"

#include <QByteArray>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace UnixFile {

struct FdTraits
{
    using Value = int;
    static int none() { return -1; }
    static bool isOpen(int fd) { return fd >= 0; }
    static void close(int fd) { ::close(fd); }
};
// Owns one file descriptor and closes it.
using Fd = OwnedFile<FdTraits>;

// A call interrupted by a signal, or told to try again (a file another
// program holds a lease on, a busy network mount), is made again; but only so
// often: a call that keeps failing so is reported like any other failure,
// rather than hanging the repair.
constexpr int RetryLimit = 300;

template<typename Call>
auto retrying(Call call, std::chrono::milliseconds pause = std::chrono::milliseconds(1)) -> decltype(call())
{
    for (int attempt = 1;; ++attempt) {
        const auto result = call();
        if (result != -1 || (errno != EINTR && errno != EAGAIN) || attempt >= RetryLimit)
            return result;
        if (errno == EAGAIN) {
            const int error = errno;
            std::this_thread::sleep_for(pause);
            errno = error;
        }
    }
}

bool sameFile(const struct stat &a, const struct stat &b);
// The same file, of the same size and last written at the same moment: what
// another program's write changes. Not its ctime, which this program's own
// steps change too (a rename, a lease).
bool unchanged(const struct stat &before, const struct stat &after);

// What the file system itself says of `name` in `folder`, or of the open
// file `folder` where `name` is empty, asked past what the kernel keeps of it
// (a FUSE or network home's server included); empty where it does not answer
// each of `asked`.
std::optional<struct statx> askFileSystem(int folder, const char *name, unsigned asked);

// The type of file system a file lies on (statfs's f_type); 0 where it does
// not answer.
long fileSystemOf(int fd);
constexpr long FuseMagic = 0x65735546;

// A short name (".zeved-" and six characters), whatever the length of the
// names beside it.
QByteArray temporaryName();

// A folder created with a short random name beside others; empty on failure.
QByteArray createTemporaryFolder(const QByteArray &parent, const char *prefix);

bool writeAllAt(int fd, const char *data, qint64 size, qint64 offset);
// Reads up to `size` bytes; -1 on failure.
qint64 readAllAt(int fd, char *data, qint64 size, qint64 offset);

// A lock on a folder itself (flock on its descriptor), shared or alone
// (LOCK_SH, LOCK_EX); not open where the folder cannot be opened. In the
// state folder, repairs hold it shared while they make something there that
// is not yet locked as in use (a backup folder before its copy, a note), and
// a start holds it alone while it removes what crashed repairs left: a start
// never takes a thing being made for a leftover.
Fd lockFolder(const QByteArray &folder, int operation);

// Splits a path into its folder and its last name.
QByteArray folderOf(const QByteArray &path);
QByteArray nameOf(const QByteArray &path);

// Put the file's bytes (sync: and what the system keeps about it, its
// length and names) on the disk, as far as its file system can. A file system
// that answers that it does not sync at all (some FUSE file systems give
// EINVAL or ENOTSUP) keeps what it keeps: that is no failed write, and
// refusing every repair there would help no one. An I/O error is a failure.
bool sync(int fd);
bool syncData(int fd);
bool syncFolder(const QByteArray &folder);

} // namespace UnixFile
