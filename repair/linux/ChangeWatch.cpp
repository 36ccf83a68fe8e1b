#include "ChangeWatch.h"

#include "OpenWriters.h"
#include "UnixFile.h"

#include <QByteArray>

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <unistd.h>
#include <time.h>

namespace {

bool before(const struct timespec &a, const struct timespec &b)
{
    // Nanoseconds decide only within one second: 5 s 900 ns is before 6 s 100 ns. Equal times are
    // not before, so the wait goes on.
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool same(const struct timespec &a, const struct statx_timestamp &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == long(b.tv_nsec);
}

// What another program's write changes, the change time included: no
// program can set that back, as `touch -r` and `rsync -t` set the last-write
// time back.
bool unchangedSince(const struct stat &read, const struct stat &now)
{
    return UnixFile::unchanged(read, now) && read.st_ctim.tv_sec == now.st_ctim.tv_sec
        && read.st_ctim.tv_nsec == now.st_ctim.tv_nsec;
}

// Until the clock that stamps writes has moved past the log's last write. A
// time in the future (another machine's clock) is waited for a little only.
void waitOutTick(const struct stat &read)
{
    constexpr auto Longest = std::chrono::milliseconds(20);
    const auto giveUp = std::chrono::steady_clock::now() + Longest;
    for (;;) {
        struct timespec now {};
        const struct timespec &last = before(read.st_mtim, read.st_ctim) ? read.st_ctim : read.st_mtim;
        if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0 || before(last, now))
            return;
        if (std::chrono::steady_clock::now() >= giveUp)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A FUSE file system may answer even a look forced past the kernel's cache
// from a cache of its own: sshfs keeps what the server said of a file for
// twenty seconds, and learns it anew when the file is opened. The log is
// opened again for that, through this process's own descriptor, which
// reaches the file read whatever its name holds now.
void askServerAgain(int fd)
{
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
    const int again = UnixFile::retrying(
        [&] { return ::open(self.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
    if (again >= 0)
        ::close(again);
}

// The same file, of the same length and last written at the same moment.
bool sameLengthAndWrite(const struct stat &read, const struct statx &now)
{
    return now.stx_ino == read.st_ino && off_t(now.stx_size) == read.st_size && same(read.st_mtim, now.stx_mtime);
}

} // namespace

ChangeWatch::ChangeWatch(const struct stat &read, int fd)
    : m_read(read)
    , m_fuse(UnixFile::fileSystemOf(fd) == UnixFile::FuseMagic)
{
    waitOutTick(m_read);
}

std::optional<struct statx> ChangeWatch::askFreshly(int fd, unsigned asked) const
{
    if (m_fuse)
        askServerAgain(fd);
    return UnixFile::askFileSystem(fd, "", asked);
}

bool ChangeWatch::written(int fd) const
{
    struct stat now {};
    return ::fstat(fd, &now) != 0 || !unchangedSince(m_read, now);
}

bool ChangeWatch::writtenAsFileSystemSays(int fd) const
{
    const auto now = askFreshly(fd, STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_INO);
    return !now || !sameLengthAndWrite(m_read, *now) || !same(m_read.st_ctim, now->stx_ctime) || written(fd);
}

bool ChangeWatch::writtenOrHeld(int fd) const
{
    // A writer found here settles the answer without asking the file system.
    return heldOpenForWriting(m_read, false) || writtenAsFileSystemSays(fd);
}

std::optional<bool> ChangeWatch::lengthOrTimeMoved(int fd) const
{
    const auto now = askFreshly(fd, STATX_SIZE | STATX_MTIME);
    if (!now)
        return {};
    return off_t(now->stx_size) != m_read.st_size || !same(m_read.st_mtim, now->stx_mtime);
}

bool ChangeWatch::rebase(int fd)
{
    const auto now = askFreshly(fd, STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_INO);
    if (!now || !sameLengthAndWrite(m_read, *now))
        return false;
    m_read.st_ctim.tv_sec = now->stx_ctime.tv_sec;
    m_read.st_ctim.tv_nsec = now->stx_ctime.tv_nsec;
    return !written(fd);
}
