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

    BackgroundWriteback(const BackgroundWriteback &) = delete;
    BackgroundWriteback &operator=(const BackgroundWriteback &) = delete;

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

class Copy
{
public:
    Copy(int from, qint64 fromOffset, int to, qint64 toOffset, const std::function<void(qint64)> &copiedSoFar,
         const std::function<void()> &beforeEachWrite)
        : m_from(from)
        , m_fromOffset(fromOffset)
        , m_to(to)
        , m_toOffset(toOffset)
        , m_copiedSoFar(copiedSoFar)
        , m_beforeEachWrite(beforeEachWrite)
    {
    }

    qint64 run()
    {
        cloneWholeFile();
        // Also where the log moves up by its block, though the kernel then
        // writes each target page in two parts and the final sync takes
        // longer: the writeback during the copy hides most of that, and a
        // copy through a buffer in this process was slower on average and
        // at times twice as slow. After a clone, it takes what was appended
        // meanwhile.
        if (copyInKernel())
            return m_copied;
        copyThroughBuffer();
        return m_copied;
    }

private:
    // A whole file into an empty one, as the copy of a log's old bytes in the
    // state folder is made: where both lie on one file system that shares
    // blocks between files (btrfs, XFS, bcachefs), the copy takes the log's
    // blocks as they are, in one call that writes no data, whatever the
    // log's size. (copy_file_range() shares them too there, but a chunk at a
    // time.) Anything else, or a clone that fails for any reason (another
    // file system, no support, a full disk), leaves the target empty and the
    // copy goes on as before.
    //
    // The old bytes stay safe while the log is then rewritten in place: such
    // a file system never writes into a block that two files share. Each
    // write to the log goes to a new block of the log's own (copy on write),
    // and the copy keeps the old one, so that it holds the old bytes whatever
    // is written to the log, or wherever a crash stops it. The caller's
    // fsync() of the copy makes the shared blocks and the copy's map of them
    // durable, as it makes copied bytes durable. What sharing changes is
    // where the space is taken: the copy takes none, and the rewrite takes a
    // new block for each it writes, as the copy would have before it. On a
    // full disk that rewrite stops with a write error, and the old bytes go
    // back from the copy.
    void cloneWholeFile()
    {
        if (m_fromOffset != 0 || m_toOffset != 0)
            return;
        struct stat from {};
        struct stat to {};
        if (::fstat(m_from, &from) != 0 || ::fstat(m_to, &to) != 0 || to.st_size != 0 || from.st_dev != to.st_dev
            || !S_ISREG(from.st_mode) || !S_ISREG(to.st_mode)) {
            return;
        }
        if (m_beforeEachWrite)
            m_beforeEachWrite();
        if (UnixFile::retrying([&] { return ::ioctl(m_to, FICLONE, m_from); }) != 0) {
            // Whatever a clone that failed part-way left goes: the copy
            // starts again from the first byte.
            if (::fstat(m_to, &to) == 0 && to.st_size != 0)
                UnixFile::retrying([&] { return ::ftruncate(m_to, 0); });
            return;
        }
        if (::fstat(m_to, &to) != 0)
            throw FileErrors::writeError();
        m_copied = to.st_size;
        m_writeback.nothingToHandUpTo(m_copied);
        if (m_copiedSoFar && m_copied > 0)
            m_copiedSoFar(m_copied);
    }

    // Lets the kernel copy, so that the bytes do not pass through this
    // process. False where it stops for any reason: the copy through a buffer
    // goes on from there. That covers a file system that cannot copy between
    // these files, and a full disk too: the kernel may need new blocks where a
    // write over the file's own blocks needs none, and putting a log's old
    // bytes back must work on a full disk. A real read or write error is
    // reported by the buffer's own calls.
    bool copyInKernel()
    {
        for (;;) {
            loff_t in = m_fromOffset + m_copied;
            loff_t out = m_toOffset + m_copied;
            if (m_beforeEachWrite)
                m_beforeEachWrite();
            const ssize_t got = UnixFile::retrying(
                [&] { return ::copy_file_range(m_from, &in, m_to, &out, size_t(ChunkSize), 0); });
            if (got < 0)
                return false;
            if (got == 0)
                return true;
            advance(got);
        }
    }

    // Writes whole pages of the target from the first page boundary on.
    void copyThroughBuffer()
    {
        const auto buffer = std::make_unique<char[]>(size_t(ChunkSize));
        for (;;) {
            const qint64 length = ChunkSize - (m_toOffset + m_copied) % PageSize;
            const qint64 got = UnixFile::readAllAt(m_from, buffer.get(), length, m_fromOffset + m_copied);
            if (got < 0)
                throw FileErrors::readError();
            if (got == 0)
                return;
            if (m_beforeEachWrite)
                m_beforeEachWrite();
            if (!UnixFile::writeAllAt(m_to, buffer.get(), got, m_toOffset + m_copied))
                throw FileErrors::writeError();
            advance(got);
        }
    }

    void advance(qint64 bytes)
    {
        m_copied += bytes;
        m_writeback.copiedUpTo(m_toOffset + m_copied);
        if (m_copiedSoFar)
            m_copiedSoFar(m_copied);
    }

    const int m_from;
    const qint64 m_fromOffset;
    const int m_to;
    const qint64 m_toOffset;
    const std::function<void(qint64)> &m_copiedSoFar;
    const std::function<void()> &m_beforeEachWrite;
    qint64 m_copied = 0;
    BackgroundWriteback m_writeback { m_to, m_toOffset };
};

} // namespace

qint64 copyToEnd(int from, qint64 fromOffset, int to, qint64 toOffset,
                 const std::function<void(qint64)> &copiedSoFar, const std::function<void()> &beforeEachWrite)
{
    ::posix_fadvise(from, 0, 0, POSIX_FADV_SEQUENTIAL);
    return Copy(from, fromOffset, to, toOffset, copiedSoFar, beforeEachWrite).run();
}
