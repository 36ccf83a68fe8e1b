#include "LogRewrite.h"

#include "FileErrors.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <memory>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

constexpr qint64 ChunkSize = 1 << 20;
// Copied bytes are handed to the disk this many at a time: in larger batches
// the copy waits less on the disk's queue, in smaller ones less is left for
// the final sync.
constexpr qint64 WritebackWindow = 32 << 20;

// QSaveFile::commit() ignores a failed sync (and Qt 6.4 can report a full disk
// as success there), so the sync is done and checked before committing.
bool syncToDisk(QFileDevice &file)
{
    if (!file.flush())
        return false;
#ifdef Q_OS_WIN
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(file.handle()));
    return handle != INVALID_HANDLE_VALUE && FlushFileBuffers(handle);
#else
    return ::fsync(file.handle()) == 0;
#endif
}

// Starts writing bytes already copied to the disk rather than leaving all of
// them to the final sync, so that writing them out overlaps the rest of the
// copy.
void startWriteback([[maybe_unused]] QFileDevice &file, [[maybe_unused]] qint64 offset,
                    [[maybe_unused]] qint64 length)
{
#ifdef Q_OS_LINUX
    ::sync_file_range(file.handle(), offset, length, SYNC_FILE_RANGE_WRITE);
#endif
}

void writeAll(QIODevice &target, const char *data, qint64 size)
{
    if (target.write(data, size) != size)
        throw FileErrors::writeError();
}

// Reads exactly `size` bytes; a file that ends early shrank under us or its
// device failed.
void readAll(QIODevice &source, char *data, qint64 size)
{
    for (qint64 done = 0; done < size;) {
        const qint64 got = source.read(data + done, size - done);
        if (got <= 0)
            throw FileErrors::readError();
        done += got;
    }
}

class ChunkBuffer
{
public:
    explicit ChunkBuffer(qint64 needed)
        : m_size(std::min(ChunkSize, std::max<qint64>(needed, 1)))
        , m_data(std::make_unique<char[]>(static_cast<size_t>(m_size)))
    {
    }
    qint64 size() const { return m_size; }
    char *data() const { return m_data.get(); }

private:
    qint64 m_size;
    std::unique_ptr<char[]> m_data;
};

#ifdef Q_OS_LINUX
// Lets the kernel copy from one file to the other, so that the bytes do not
// pass through this process. Returns how many bytes it copied: fewer than
// `size` where the kernel cannot copy between these two files, or where the
// source ended early or failed; reading and writing then go on from there and
// tell which of those it was.
qint64 copyInKernel(QFileDevice &source, qint64 size, QFileDevice &target, qint64 targetOffset,
                    const std::function<void(qint64)> &copiedSoFar)
{
    loff_t in = 0;
    loff_t out = targetOffset;
    while (in < size) {
        const ssize_t got = ::copy_file_range(source.handle(), &in, target.handle(), &out,
                                              static_cast<size_t>(std::min(ChunkSize, size - in)), 0);
        if (got > 0) {
            copiedSoFar(in);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else if (got < 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
            throw FileErrors::writeError();
        } else {
            break;
        }
    }
    return in;
}
#endif

// Copies exactly `size` bytes from the start of source to targetOffset, where
// target's position is.
void copyBytes(QFileDevice &source, qint64 size, QFileDevice &target, qint64 targetOffset,
               const CopyProgress &progress)
{
    const qint64 total = targetOffset + size;
    qint64 handedToDisk = 0;
    const auto copiedSoFar = [&](qint64 copied) {
        if (copied - handedToDisk >= WritebackWindow) {
            startWriteback(target, targetOffset + handedToDisk, copied - handedToDisk);
            handedToDisk = copied;
        }
        if (progress)
            progress(targetOffset + copied, total);
    };

    qint64 copied = 0;
#ifdef Q_OS_LINUX
    copied = copyInKernel(source, size, target, targetOffset, copiedSoFar);
    if (copied == size)
        return;
    if (!source.seek(copied) || !target.seek(targetOffset + copied))
        throw FileErrors::readError();
#endif
    const ChunkBuffer buffer(size - copied);
    while (copied < size) {
        const qint64 length = std::min(buffer.size(), size - copied);
        readAll(source, buffer.data(), length);
        writeAll(target, buffer.data(), length);
        copied += length;
        copiedSoFar(copied);
    }
}

// Used only where no temporary file can be made beside the log. The old bytes
// move up by the block's length, the last chunk first, so that none is
// overwritten before it has been read; memory use stays that of one chunk. The
// file is grown first, so that a full disk shows up before any old byte is
// overwritten. Should a later step fail, the bytes are moved back.
class InPlaceRewrite
{
public:
    InPlaceRewrite(QFile &log, qint64 size, const QByteArray &block)
        : m_log(log)
        , m_size(size)
        , m_shift(block.size())
        , m_block(block)
        , m_buffer(size)
    {
    }

    void run(const CopyProgress &progress)
    {
        const qint64 total = m_size + m_shift;
        try {
            grow();
        } catch (const RepairError &) {
            m_log.resize(m_size);
            throw;
        }
        try {
            while (m_moved < m_size) {
                const qint64 end = m_size - m_moved;
                const qint64 start = std::max<qint64>(0, end - m_buffer.size());
                m_pending = 0;
                readAt(start, m_buffer.data(), end - start);
                m_pending = end - start;
                writeAt(start + m_shift, m_buffer.data(), end - start);
                m_pending = 0;
                m_moved += end - start;
                if (progress)
                    progress(m_moved, total);
            }
            writeAt(0, m_block.constData(), m_shift);
            if (!syncToDisk(m_log))
                throw FileErrors::writeError();
        } catch (...) {
            // Whatever the failure, even one thrown by the progress callback,
            // a log left half moved would be lost.
            moveBack();
            throw;
        }
        if (progress)
            progress(total, total);
    }

private:
    void grow()
    {
        const QByteArray zeros(m_shift, '\0');
        writeAt(m_size, zeros.constData(), zeros.size());
        if (!m_log.flush())
            throw FileErrors::writeError();
    }

    void readAt(qint64 offset, char *data, qint64 length)
    {
        if (!m_log.seek(offset))
            throw FileErrors::readError();
        readAll(m_log, data, length);
    }

    void writeAt(qint64 offset, const char *data, qint64 length)
    {
        if (!m_log.seek(offset))
            throw FileErrors::writeError();
        writeAll(m_log, data, length);
    }

    // Best effort: the error that got us here is the one the user sees.
    void moveBack()
    {
        try {
            const qint64 end = m_size - m_moved;
            // A chunk whose write failed part-way may have overwritten old
            // bytes below it; the buffer still holds them.
            if (m_pending > 0)
                writeAt(end - m_pending, m_buffer.data(), m_pending);
            for (qint64 at = end; at < m_size;) {
                const qint64 length = std::min(m_buffer.size(), m_size - at);
                readAt(at + m_shift, m_buffer.data(), length);
                writeAt(at, m_buffer.data(), length);
                at += length;
            }
            m_log.resize(m_size);
            syncToDisk(m_log);
        } catch (const RepairError &) {
        }
    }

    QFile &m_log;
    const qint64 m_size;
    const qint64 m_shift;
    const QByteArray &m_block;
    const ChunkBuffer m_buffer;
    // Old bytes already at their new place, counted from the end of the file.
    qint64 m_moved = 0;
    // Bytes of the chunk being moved that the buffer holds and the file may not.
    qint64 m_pending = 0;
};

void adviseSequentialRead([[maybe_unused]] QFileDevice &file)
{
#if defined(Q_OS_LINUX)
    ::posix_fadvise(file.handle(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

} // namespace

void prependToFile(const QString &path, const QByteArray &block, const QString &, const CopyProgress &progress)
{
    QFile source(path);
    if (QFileInfo(path).isDir() || !source.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw FileErrors::cannotOpen(path);
    const qint64 size = source.size();
    // A read-only log is left as it is; renaming a new file over it would
    // succeed on some file systems and drop the user's protection.
    if (!QFileInfo(path).isWritable())
        throw FileErrors::cannotCreate(path);

    QSaveFile target(path);
    if (!target.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        // Either the log may not be written, or its folder takes no new file.
        source.close();
        QFile log(path);
        if (!log.open(QIODevice::ReadWrite | QIODevice::Unbuffered))
            throw FileErrors::cannotCreate(path);
        InPlaceRewrite(log, size, block).run(progress);
        return;
    }

    // Leaving this scope without commit() discards the temporary file.
    adviseSequentialRead(source);
    writeAll(target, block.constData(), block.size());
    copyBytes(source, size, target, block.size(), progress);
    // Windows cannot rename over a file that is still open.
    source.close();
    if (target.error() != QFileDevice::NoError || !syncToDisk(target)) {
        target.cancelWriting();
        throw FileErrors::writeError();
    }
    if (!target.commit())
        throw FileErrors::cannotCreate(path);
}
