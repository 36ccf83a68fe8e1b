/*
 * Tells whether a file was written since an earlier stat of it. The constructor keeps that stat
 * and waits briefly for the coarse clock to pass its modification time. The checks then build on
 * one another, and a failed stat call counts as written.
 */
#include "ChangeWatch.h"

#include "OpenWriters.h"
#include "UnixFile.h"

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <time.h>

namespace {

bool before(const struct timespec &a, const struct timespec &b)
{
    // Nanoseconds decide only within one second: 5 s 900 ns is before 6 s 100 ns. Equal times are
    // not before, so the wait goes on.
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Until the clock that stamps writes has moved past the log's last write. A
// time in the future (another machine's clock) is waited for a little only.
void waitOutTick(const struct stat &read)
{
    constexpr auto Longest = std::chrono::milliseconds(20);
    // Measured on the steady clock, so that setting the system time cannot stretch the wait.
    const auto giveUp = std::chrono::steady_clock::now() + Longest;
    for (;;) {
        struct timespec now {};
        if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0 || before(read.st_mtim, now))
            return;
        if (std::chrono::steady_clock::now() >= giveUp)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

ChangeWatch::ChangeWatch(const struct stat &read)
    : m_read(read)
{
    waitOutTick(m_read);
}

bool ChangeWatch::written(int fd) const
{
    struct stat now {};
    return ::fstat(fd, &now) != 0 || !UnixFile::unchanged(m_read, now);
}

bool ChangeWatch::writtenAsFileSystemSays(int fd) const
{
    struct statx now {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE | STATX_MTIME | STATX_INO, &now) != 0)
        return true;
    const bool same = now.stx_ino == m_read.st_ino && off_t(now.stx_size) == m_read.st_size
        && now.stx_mtime.tv_sec == m_read.st_mtim.tv_sec && now.stx_mtime.tv_nsec == m_read.st_mtim.tv_nsec;
    return !same || written(fd);
}

bool ChangeWatch::writtenOrHeld(int fd) const
{
    // A writer found here settles the answer without asking the file system.
    return heldOpenForWriting(m_read, false) || writtenAsFileSystemSays(fd);
}
