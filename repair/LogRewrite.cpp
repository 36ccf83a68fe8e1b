#include "LogRewrite.h"

#include "FileErrors.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <memory>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

constexpr qint64 ChunkSize = 1 << 20;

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

void writeAll(QIODevice &target, const char *data, qint64 size)
{
    if (target.write(data, size) != size)
        throw FileErrors::writeError();
}

// Copies exactly `size` bytes. A source that ends early is a read error: the
// file shrank under us or the device failed.
void copyBytes(QIODevice &source, qint64 size, QIODevice &target, qint64 alreadyWritten,
               const CopyProgress &progress)
{
    const qint64 bufferSize = std::min(ChunkSize, std::max<qint64>(size, 1));
    const auto buffer = std::make_unique<char[]>(static_cast<size_t>(bufferSize));
    const qint64 total = alreadyWritten + size;
    for (qint64 copied = 0; copied < size;) {
        const qint64 got = source.read(buffer.get(), std::min(bufferSize, size - copied));
        if (got <= 0)
            throw FileErrors::readError();
        writeAll(target, buffer.get(), got);
        copied += got;
        if (progress)
            progress(alreadyWritten + copied, total);
    }
}

// Used only where no temporary file can be made beside the log. The old bytes
// are kept in memory so that a failed write can put them back.
void rewriteInPlace(QFile &source, qint64 size, QFile &log, const QByteArray &block,
                    const CopyProgress &progress)
{
    const QByteArray old = source.read(size);
    if (old.size() != size)
        throw FileErrors::readError();
    source.close();

    const auto restore = [&] {
        log.seek(0);
        log.write(old);
        log.resize(size);
        log.flush();
    };
    try {
        writeAll(log, block.constData(), block.size());
        writeAll(log, old.constData(), old.size());
        if (!syncToDisk(log))
            throw FileErrors::writeError();
    } catch (const RepairError &) {
        restore();
        throw;
    }
    if (progress)
        progress(block.size() + size, block.size() + size);
}

} // namespace

void prependToFile(const QString &path, const QByteArray &block, const CopyProgress &progress)
{
    QFile source(path);
    if (QFileInfo(path).isDir() || !source.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw FileErrors::cannotOpen(path);
    const qint64 size = source.size();

    QSaveFile target(path);
    if (!target.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        // Either the log may not be written, or its folder takes no new file.
        QFile log(path);
        if (!log.open(QIODevice::ReadWrite | QIODevice::Unbuffered))
            throw FileErrors::cannotCreate(path);
        rewriteInPlace(source, size, log, block, progress);
        return;
    }

    // Leaving this scope without commit() discards the temporary file.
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
