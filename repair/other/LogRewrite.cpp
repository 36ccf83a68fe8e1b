#include "LogRewrite.h"

#include "FileErrors.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <memory>

#include <unistd.h>

namespace {

constexpr qint64 ChunkSize = 1 << 20;

// QSaveFile::commit() ignores a failed sync (and Qt 6.4 can report a full disk
// as success there), so the sync is done and checked before committing.
bool syncToDisk(QFileDevice &file)
{
    return file.flush() && ::fsync(file.handle()) == 0;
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

// Copies exactly `size` bytes from the start of source to targetOffset, where
// target's position is.
void copyBytes(QFileDevice &source, qint64 size, QFileDevice &target, qint64 targetOffset,
               const CopyProgress &progress)
{
    const qint64 total = targetOffset + size;
    const ChunkBuffer buffer(size);
    for (qint64 copied = 0; copied < size;) {
        const qint64 length = std::min(buffer.size(), size - copied);
        readAll(source, buffer.data(), length);
        writeAll(target, buffer.data(), length);
        copied += length;
        if (progress)
            progress(targetOffset + copied, total);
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
    writeAll(target, block.constData(), block.size());
    copyBytes(source, size, target, block.size(), progress);
    source.close();
    if (target.error() != QFileDevice::NoError || !syncToDisk(target)) {
        target.cancelWriting();
        throw FileErrors::writeError();
    }
    if (!target.commit())
        throw FileErrors::cannotCreate(path);
}
