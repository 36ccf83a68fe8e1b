#include "StagingFile.h"

#include "FileErrors.h"
#include "HeaderBlock.h"

#include <QDir>
#include <QFile>

using namespace Qt::StringLiterals;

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

// Here the staging file stays in the program's folder.
StagedBlock stageHeaderBlock(const QString &programFolder, const QString &, const QStringList &lines)
{
    const QString stagingPath = stagingFilePath(programFolder);
    writeStagingFile(stagingPath, headerBlockBytes(lines));
    return {stagingPath, readStagingFile(stagingPath)};
}
