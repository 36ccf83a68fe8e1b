#include "StagingFile.h"

#include "BackupFiles.h"
#include "FileErrors.h"
#include "HeaderBlock.h"
#include "LeftoverNote.h"
#include "StateFolder.h"

#include <QDir>
#include <QRandomGenerator>

#include <optional>

using namespace Qt::StringLiterals;

QString stagingFilePath(const QString &folder)
{
    return QDir(folder).filePath(QStringLiteral("Temp.txt"));
}

QString newStagingFilePath(const QString &folder)
{
    return QDir(folder).filePath(
        u"Temp.txt.%1.new"_s.arg(QRandomGenerator::system()->generate64(), 16, 16, QChar(u'0')));
}

namespace {

// The new file beside Temp.txt. Until it has Temp.txt's name it goes when
// this ends; one that cannot be removed now keeps its note, and the next
// start removes it.
struct NewStagingFile
{
    std::optional<LeftoverNote> note;
    QString path;
    BackupFiles::File file;
    bool made = false;
    bool moved = false;

    explicit NewStagingFile(const QString &folder)
        : path(newStagingFilePath(folder))
    {
    }
    ~NewStagingFile()
    {
        file = BackupFiles::File();
        if (made && !moved && !BackupFiles::removeUnlessHeld(path) && note)
            note->keep();
    }
};

bool mayReplace(BackupFiles::NameHolds holds)
{
    return holds == BackupFiles::NameHolds::Nothing || holds == BackupFiles::NameHolds::WritableFile;
}

} // namespace

// Writes the staging file in `folder` whole: a new file that replaces the old
// one, so that a reader (another instance included) sees the old block or the
// new one, never a part. The bytes returned are read back from that new file
// through its own handle, so they are this repair's block even when another
// instance replaces the staging file meanwhile. A Temp.txt that the user made
// something else than a plain file they may write (a link, a folder, a
// device, a read-only file) is refused and kept.
std::optional<StagedBlock> stageBlockIn(const QString &folder, const QString &stateFolder, const QByteArray &bytes)
{
    const QString path = stagingFilePath(folder);
    NewStagingFile staging(folder);
    // Named before it is made, so that a start after a kill removes it. Where
    // no state folder can be made at all (a home that takes none), that would
    // stop every repair: the file is made without a note. A state folder that
    // is there but takes no note now (its disk full) is told.
    if (makeStateFolder(stateFolder)) {
        staging.note.emplace(stateFolder, staging.path);
        if (!staging.note->isOpen())
            throw FileErrors::cannotCreate(stateFolder);
    }
    BackupFiles::MadeFile made = BackupFiles::createNewToKeep(staging.path);
    if (made.how == BackupFiles::Made::FolderTakesNone)
        return {};
    if (made.how != BackupFiles::Made::Yes)
        throw FileErrors::cannotCreate(path);
    staging.file = std::move(made.file);
    staging.made = true;
    // Asked once this folder took a new file: one that takes none sends the
    // block to the state folder, whatever its Temp.txt is.
    if (!mayReplace(BackupFiles::whatIsAt(path)))
        throw FileErrors::cannotCreate(path);
    if (!BackupFiles::writeAt(staging.file.get(), bytes, 0))
        throw FileErrors::writeError();
    // Written, but the disk fails to keep it: the state folder is tried.
    if (!BackupFiles::flushData(staging.file.get()))
        return {};
    // One byte more than was written, so that a longer file shows.
    QByteArray readBack(bytes.size() + 1, Qt::Uninitialized);
    const qint64 got = BackupFiles::readAt(staging.file.get(), readBack.data(), readBack.size(), 0);
    if (got < 0 || readBack.left(got) != bytes)
        throw FileErrors::readError();
    readBack.truncate(got);
    // Let go before it is Temp.txt: another instance may rename over Temp.txt
    // at once, and a FUSE home keeps a file renamed over while open as a
    // ".fuse_hidden" one. A rename that keeps failing (another program holds
    // Temp.txt for longer than a repair waits, a sync client or a share
    // refuses) sends the block to the state folder.
    staging.file = BackupFiles::File();
    if (!BackupFiles::renameDurably(staging.path, path))
        return {};
    staging.moved = true;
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
