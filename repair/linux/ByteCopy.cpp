#include "ByteCopy.h"

#include "FileErrors.h"
#include "UnixFile.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr qint64 ChunkSize = 1 << 20;
constexpr qint64 PageSize = 4096;

bool isFullDisk(int error)
{
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

class Copy
{
public:
    Copy(int from, qint64 fromOffset, int to, qint64 toOffset, const std::function<void(qint64)> &copiedSoFar)
        : m_from(from)
        , m_fromOffset(fromOffset)
        , m_to(to)
        , m_toOffset(toOffset)
        , m_copiedSoFar(copiedSoFar)
    {
    }

    qint64 run()
    {
#ifdef Q_OS_LINUX
        // The kernel copies page by page of the source: where that falls
        // across the target's pages (a log moved up by its block), each
        // target page is written in two parts, which makes the copy and,
        // more so, the writing to disk much slower than whole pages.
        if ((m_toOffset - m_fromOffset) % PageSize == 0 && copyInKernel())
            return m_copied;
#endif
        copyThroughBuffer();
        return m_copied;
    }

private:
#ifdef Q_OS_LINUX
    // Lets the kernel copy, so that the bytes do not pass through this
    // process. False where it cannot copy between these two files, or where
    // it failed in a way that reading and writing will tell apart.
    bool copyInKernel()
    {
        for (;;) {
            loff_t in = m_fromOffset + m_copied;
            loff_t out = m_toOffset + m_copied;
            const ssize_t got = ::copy_file_range(m_from, &in, m_to, &out, size_t(ChunkSize), 0);
            if (got > 0) {
                advance(got);
            } else if (got == 0) {
                return true;
            } else if (errno == EINTR) {
                continue;
            } else if (isFullDisk(errno)) {
                throw FileErrors::writeError();
            } else {
                return false;
            }
        }
    }
#endif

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
            if (!UnixFile::writeAllAt(m_to, buffer.get(), got, m_toOffset + m_copied))
                throw FileErrors::writeError();
            advance(got);
        }
    }

    // No writeback is started part-way (sync_file_range): with the copy
    // writing the same file, it made the copy wait on the disk and the whole
    // repair up to twice as slow as leaving everything to the final sync.
    void advance(qint64 bytes)
    {
        m_copied += bytes;
        if (m_copiedSoFar)
            m_copiedSoFar(m_copied);
    }

    const int m_from;
    const qint64 m_fromOffset;
    const int m_to;
    const qint64 m_toOffset;
    const std::function<void(qint64)> &m_copiedSoFar;
    qint64 m_copied = 0;
};

} // namespace

qint64 copyToEnd(int from, qint64 fromOffset, int to, qint64 toOffset,
                 const std::function<void(qint64)> &copiedSoFar)
{
#ifdef Q_OS_LINUX
    ::posix_fadvise(from, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    return Copy(from, fromOffset, to, toOffset, copiedSoFar).run();
}
