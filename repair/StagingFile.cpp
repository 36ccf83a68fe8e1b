#include "StagingFile.h"

#include "BackupFiles.h"
#include "FileErrors.h"
#include "HeaderBlock.h"
#include "LeftoverNote.h"
#include "StateFolder.h"

#include <QDir>
#include <QRandomGenerator>
#include <QScopeGuard>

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

std::optional<StagedBlock> stageBlockIn(const QString &folder, const QString &stateFolder, const QByteArray &bytes)
{
    const QString path = stagingFilePath(folder);
    const QString newPath = newStagingFilePath(folder);
    // Named before it is made, so that a start after a kill removes it. Where
    // no state folder can be made at all (a home that takes none), that would
    // stop every repair: the file is made without a note. A state folder that
    // is there but takes no note now (its disk full) is told.
    std::optional<LeftoverNote> note;
    if (makeStateFolder(stateFolder)) {
        note.emplace(stateFolder, newPath);
        if (!note->isOpen())
            throw FileErrors::cannotCreate(stateFolder);
    }
    BackupFiles::MadeFile made = BackupFiles::createNewToKeep(newPath);
    if (made.how == BackupFiles::Made::FolderTakesNone)
        return {};
    if (made.how != BackupFiles::Made::Yes)
        throw FileErrors::cannotCreate(path);
    // Until it has Temp.txt's name the new file goes when this ends; one that
    // cannot be removed now keeps its note, and the next start removes it.
    auto removeNewFile = qScopeGuard([&] {
        made.file = BackupFiles::File();
        if (!BackupFiles::removeUnlessHeld(newPath) && note)
            note->keep();
    });
    // Asked once this folder took a new file: one that takes none sends the
    // block to the state folder, whatever its Temp.txt is.
    const BackupFiles::NameHolds holds = BackupFiles::whatIsAt(path);
    if (holds != BackupFiles::NameHolds::Nothing && holds != BackupFiles::NameHolds::WritableFile)
        throw FileErrors::cannotCreate(path);
    if (!BackupFiles::writeAt(made.file.get(), bytes, 0))
        throw FileErrors::writeError();
    // Written, but the disk fails to keep it: the state folder is tried.
    if (!BackupFiles::flushData(made.file.get()))
        return {};
    // One byte more than was written, so that a longer file shows.
    QByteArray readBack(bytes.size() + 1, Qt::Uninitialized);
    const qint64 got = BackupFiles::readAt(made.file.get(), readBack.data(), readBack.size(), 0);
    if (got < 0 || readBack.left(got) != bytes)
        throw FileErrors::readError();
    readBack.truncate(got);
    // Let go before it is Temp.txt: another instance may rename over Temp.txt
    // at once, and a FUSE home keeps a file renamed over while open as a
    // ".fuse_hidden" one. A rename that keeps failing (another program holds
    // Temp.txt for longer than a repair waits, a sync client or a share
    // refuses) sends the block to the state folder.
    made.file = BackupFiles::File();
    if (!BackupFiles::renameDurably(newPath, path))
        return {};
    removeNewFile.dismiss();
    return StagedBlock{path, readBack};
}

StagedBlock stageHeaderBlock(const QString &programFolder, const QString &stateFolder, const QStringList &lines)
{
    const QByteArray bytes = headerBlockBytes(lines);
    std::optional<StagedBlock> staged = stageBlockIn(programFolder, stateFolder, bytes);
    if (!staged && makeStateFolder(stateFolder))
        staged = stageBlockIn(stateFolder, stateFolder, bytes);
    if (!staged)
        throw FileErrors::cannotCreate(stagingFilePath(stateFolder));
    return *staged;
}
