#include "StagingFile.h"

#include "FileErrors.h"
#include "HeaderBlock.h"
#include "NewStagingFile.h"
#include "StateFolder.h"

#include <QDir>

QString stagingFilePath(const QString &folder)
{
    return QDir(folder).filePath(QStringLiteral("Temp.txt"));
}

namespace {

// Whether the step got through; false where the folder takes no new staging
// file. A failure throws, naming the state folder where the note failed and
// Temp.txt otherwise.
bool gotThrough(NewStagingFile::Outcome outcome, const QString &path, const QString &stateFolder)
{
    switch (outcome) {
    case NewStagingFile::Outcome::Done:
        return true;
    case NewStagingFile::Outcome::NoNewFileHere:
        return false;
    case NewStagingFile::Outcome::StateFolderFailed:
        throw FileErrors::cannotCreate(stateFolder);
    case NewStagingFile::Outcome::Failed:
        break;
    }
    throw FileErrors::cannotCreate(path);
}

} // namespace

// Writes the staging file in `folder` whole: a new file that replaces the old
// one, so that a reader (another instance included) sees the old block or the
// new one, never a part. The bytes returned are read back from that new file
// through its own handle, so they are this repair's block even when another
// instance replaces the staging file meanwhile. A Temp.txt that the user made
// something else than a plain file they may write is refused.
std::optional<StagedBlock> stageBlockIn(const QString &folder, const QString &stateFolder, const QByteArray &bytes)
{
    const QString path = stagingFilePath(folder);
    NewStagingFile file(folder, path, stateFolder);
    if (!gotThrough(file.create(), path, stateFolder))
        return {};
    if (!file.mayReplace())
        throw FileErrors::cannotCreate(path);
    const NewStagingFile::Outcome written = file.writeDurably(bytes);
    if (written == NewStagingFile::Outcome::Failed)
        throw FileErrors::writeError();
    if (!gotThrough(written, path, stateFolder))
        return {};
    // One byte more than was written, so that a longer file shows. Through
    // the file's own handle: another instance may replace Temp.txt meanwhile.
    QByteArray readBack(bytes.size() + 1, Qt::Uninitialized);
    const qint64 got = BackupFiles::readAt(file.file(), readBack.data(), readBack.size(), 0);
    if (got < 0 || readBack.left(got) != bytes)
        throw FileErrors::readError();
    readBack.truncate(got);
    if (!gotThrough(file.moveOver(), path, stateFolder))
        return {};
    return StagedBlock{path, readBack};
}

StagedBlock stageHeaderBlock(const QString &programFolder, const QString &stateFolder, const QStringList &lines)
{
    const QByteArray bytes = headerBlockBytes(lines);
    if (auto staged = stageBlockIn(programFolder, stateFolder, bytes))
        return *staged;
    if (!makeStateFolder(stateFolder))
        throw FileErrors::cannotCreate(stagingFilePath(stateFolder));
    if (auto staged = stageBlockIn(stateFolder, stateFolder, bytes))
        return *staged;
    throw FileErrors::cannotCreate(stagingFilePath(stateFolder));
}
