#include "ByteCopy.h"

#include "FileErrors.h"
#include "UnixFile.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 ChunkSize = 1 << 20;
constexpr qint64 PageSize = 4096;

// Hands the bytes copied so far to the disk while the copy goes on, so that
// the final sync finds little left to write. It runs on a thread of its own:
// started from the copying thread, it made the copy wait whenever the disk's
// queue was full, and left to the final sync, the disk idled while the copy
// ran. The final sync is what makes the bytes durable and reports errors;
// what happens here is only a head start, and its errors are left to it.
class BackgroundWriteback
{
public:
    BackgroundWriteback(int fd, qint64 offset)
        : m_fd(fd)
        , m_handedUpTo(offset)
        , m_copiedUpTo(offset)
    {
    }

    ~BackgroundWriteback()
    {
        if (!m_thread.joinable())
            return;
        {
            const std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }

    // The bytes up to `end` were not written through the page cache (a
    // clone): there is nothing of theirs to hand to the disk.
    void nothingToHandUpTo(qint64 end)
    {
        const std::lock_guard lock(m_mutex);
        m_handedUpTo = m_copiedUpTo = end;
    }

    void copiedUpTo(qint64 end)
    {
        bool due;
        {
            const std::lock_guard lock(m_mutex);
            m_copiedUpTo = end;
            due = m_copiedUpTo - m_handedUpTo >= Window;
        }
        if (!due)
            return;
        // Started only once there is a window to hand over: most logs are
        // smaller than that, and a batch of them pays for no threads.
        if (!m_thread.joinable() && !m_unavailable) {
            try {
                m_thread = std::thread([this] { run(); });
            } catch (const std::system_error &) {
                m_unavailable = true; // no thread to spare: the final sync writes it all
            }
        }
        m_wake.notify_one();
    }

private:
    // Large enough for the disk to take in big requests, small enough that
    // little is left for the final sync.
    static constexpr qint64 Window = 32 << 20;

    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stopping || m_copiedUpTo - m_handedUpTo >= Window; });
            // A window that fell due is handed over even when the copy has
            // ended meanwhile: whether it is depends on no race with the copy.
            if (m_copiedUpTo - m_handedUpTo < Window)
                return;
            const qint64 from = m_handedUpTo;
            const qint64 length = m_copiedUpTo - from;
            m_handedUpTo = m_copiedUpTo;
            lock.unlock();
            ::sync_file_range(m_fd, from, length, SYNC_FILE_RANGE_WRITE);
            lock.lock();
        }
    }

    const int m_fd;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    bool m_unavailable = false;
    qint64 m_handedUpTo;
    qint64 m_copiedUpTo;
    std::thread m_thread;
};

// A whole file into an empty one, as the copy of a log's old bytes in the
// state folder is made: where both lie on one file system that shares blocks
// between files (btrfs, XFS, bcachefs), the copy takes the log's blocks in
// one call that writes no data, whatever the log's size (copy_file_range()
// shares them a chunk at a time). Anything else, or a clone that fails for
// any reason, leaves the target empty and the copy goes on. Returns the bytes
// cloned.
//
// The old bytes stay safe while the log is then rewritten in place: such a
// file system never writes into a shared block, but gives each write to the
// log a new block of its own (copy on write), so that the copy keeps the old
// bytes whatever is written to the log, or wherever a crash stops it. The
// caller's fsync() of the copy makes the shared blocks and its map of them
// durable. The rewrite, not the copy, then takes the space: on a full disk it
// stops with a write error, and the old bytes go back from the copy.
qint64 cloneWholeFile(int from, int to, const std::function<void()> &beforeEachWrite)
{
    struct stat source {};
    struct stat target {};
    if (::fstat(from, &source) != 0 || ::fstat(to, &target) != 0 || target.st_size != 0
        || source.st_dev != target.st_dev || !S_ISREG(source.st_mode) || !S_ISREG(target.st_mode)) {
        return 0;
    }
    if (beforeEachWrite)
        beforeEachWrite();
    if (UnixFile::retrying([&] { return ::ioctl(to, FICLONE, from); }) != 0) {
        // Whatever a clone that failed part-way left goes: the copy starts
        // again from the first byte.
        if (::fstat(to, &target) == 0 && target.st_size != 0)
            UnixFile::retrying([&] { return ::ftruncate(to, 0); });
        return 0;
    }
    if (::fstat(to, &target) != 0)
        throw FileErrors::writeError();
    return target.st_size;
}

} // namespace

qint64 copyToEnd(int from, qint64 fromOffset, int to, qint64 toOffset,
                 const std::function<void(qint64)> &copiedSoFar, const std::function<void()> &beforeEachWrite)
{
    ::posix_fadvise(from, 0, 0, POSIX_FADV_SEQUENTIAL);
    BackgroundWriteback writeback(to, toOffset);
    qint64 copied = 0;
    if (fromOffset == 0 && toOffset == 0) {
        copied = cloneWholeFile(from, to, beforeEachWrite);
        writeback.nothingToHandUpTo(copied);
        if (copiedSoFar && copied > 0)
            copiedSoFar(copied);
    }
    const auto advance = [&](qint64 bytes) {
        copied += bytes;
        writeback.copiedUpTo(toOffset + copied);
        if (copiedSoFar)
            copiedSoFar(copied);
    };
    // The kernel copies, so that the bytes do not pass through this process,
    // also where the log moves up by its block: the kernel then writes each
    // target page in two parts, but the writeback during the copy hides most
    // of the longer final sync, and a copy through a buffer here was slower on
    // average and at times twice as slow. After a clone, it takes what was
    // appended meanwhile. Where it stops for any reason (a file system that
    // cannot copy between these files, or a full disk: the kernel may need new
    // blocks where a write over the file's own needs none, and putting a log's
    // old bytes back must work on a full disk), the buffer goes on from there,
    // and its own calls report a real read or write error.
    for (;;) {
        loff_t in = fromOffset + copied;
        loff_t out = toOffset + copied;
        if (beforeEachWrite)
            beforeEachWrite();
        const ssize_t got
            = UnixFile::retrying([&] { return ::copy_file_range(from, &in, to, &out, size_t(ChunkSize), 0); });
        if (got == 0)
            return copied;
        if (got < 0)
            break;
        advance(got);
    }
    // Whole pages of the target from the first page boundary on.
    const auto buffer = std::make_unique<char[]>(size_t(ChunkSize));
    for (;;) {
        const qint64 length = ChunkSize - (toOffset + copied) % PageSize;
        const qint64 got = UnixFile::readAllAt(from, buffer.get(), length, fromOffset + copied);
        if (got < 0)
            throw FileErrors::readError();
        if (got == 0)
            return copied;
        if (beforeEachWrite)
            beforeEachWrite();
        if (!UnixFile::writeAllAt(to, buffer.get(), got, toOffset + copied))
            throw FileErrors::writeError();
        advance(got);
    }
}
