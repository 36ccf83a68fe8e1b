#include "StageBlockIn.h"

#include "FileErrors.h"

#include <QFile>

namespace {

void writeStagingFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // Unbuffered, so that a full disk shows up in write() and not in a silent close().
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        throw FileErrors::cannotCreate(path);
    if (file.write(bytes) != bytes.size())
        throw FileErrors::writeError();
}

QByteArray readStagingFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileErrors::cannotOpen(path);
    const qint64 size = file.size();
    const QByteArray bytes = file.read(size);
    if (bytes.size() != size)
        throw FileErrors::readError();
    return bytes;
}

} // namespace

// Here the staging file is rewritten where it is and read back by name; a
// folder that takes no file is an error, as any other.
std::optional<StagedBlock> stageBlockIn(const QString &folder, const QString &, const QByteArray &bytes)
{
    const QString stagingPath = stagingFilePath(folder);
    writeStagingFile(stagingPath, bytes);
    return StagedBlock{stagingPath, readStagingFile(stagingPath)};
}
