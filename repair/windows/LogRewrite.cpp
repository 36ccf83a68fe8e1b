#include "LogRewrite.h"

#include "ByteCopy.h"
#include "FileErrors.h"
#include "InPlaceBackup.h"
#include "LeftoverNote.h"
#include "WindowsFile.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QScopeGuard>

#include <memory>
#include <new>

using namespace Qt::StringLiterals;
using WindowsFile::Handle;

namespace {

// How a log is rewritten. The questions are asked in this order and the
// first that applies decides:
//
//   the path names a device (COM1, NUL, a pipe) or     refused: "は開けません",
//   reaches no file (a folder, a link to nothing)      before anything is written
//   another program holds it so that it may not be     retried for about two
//   read, or written by this one                       seconds, then refused
//   it has the read-only attribute, or this user may   refused: "を作成できません",
//   not write its bytes                                the log untouched
//   it has other hard links, which a new file would    in place
//   leave holding the old bytes
//   its folder takes no new file                       in place
//   the new file cannot be given the log's identity    in place, after the new
//   (ReplaceFileW fails, the log still as it was)      file is removed
//   otherwise                                          a new file put in its place
//                                                      by ReplaceFileW
//
// The log stays open without write sharing from the first read to the end:
// no other program can write it meanwhile, so nothing it appends is lost.
// ReplaceFileW keeps the log's attributes, creation time, security, streams,
// object ID, encryption and compression. In place is slower, since the old
// bytes are first copied to the user's state folder so that a failure or a
// crash part-way can put them back.
enum class Rewrite { ByReplace, InPlace };

struct Log
{
    QString shownPath;
    std::wstring path;
    QString folder;
    Handle file;
    FileIdentity identity;
};

bool namesADevice(const QString &path)
{
    const QString native = QDir::toNativeSeparators(path);
    return native.startsWith(u"\\\\.\\"_s) || native.startsWith(u"\\\\?\\GLOBALROOT"_s, Qt::CaseInsensitive);
}

Handle openShared(const std::wstring &path, DWORD access, DWORD sharing)
{
    HANDLE opened = INVALID_HANDLE_VALUE;
    WindowsFile::retryWhileBusy([&] {
        opened = CreateFileW(path.c_str(), access, sharing, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        return opened != INVALID_HANDLE_VALUE;
    });
    return Handle(opened);
}

// Instances of this program take turns on a log: each holds a lock on a byte
// far past any end a log can have, which no other program reads or writes,
// until it lets go of the log (or ends).
void waitForOtherRepairs(HANDLE log)
{
    OVERLAPPED farPastTheEnd{};
    farPastTheEnd.Offset = 0xFFFFFFF0u;
    farPastTheEnd.OffsetHigh = 0x7FFFFFFFu;
    LockFileEx(log, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &farPastTheEnd);
}

Log openLog(const QString &path)
{
    Log log;
    log.shownPath = path;
    // A full path with the \\?\ prefix: a device name such as COM1.nylg is
    // then a file name like any other, which no file has.
    log.path = WindowsFile::win32Path(path);
    log.folder = QFileInfo(path).absolutePath();
    if (path.isEmpty() || namesADevice(path))
        throw FileErrors::cannotOpen(path);
    const DWORD attributes = GetFileAttributesW(log.path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
        throw FileErrors::cannotOpen(path);
    if (attributes & FILE_ATTRIBUTE_READONLY)
        throw FileErrors::cannotCreate(path);

    // Proves the right to write its bytes, which the attribute alone does not
    // tell: the security of the file or its share may forbid it.
    {
        const Handle probe = openShared(log.path, FILE_WRITE_DATA,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        if (!probe.isOpen()) {
            if (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND)
                throw FileErrors::cannotOpen(path);
            throw FileErrors::cannotCreate(path);
        }
        if (GetFileType(probe.get()) != FILE_TYPE_DISK)
            throw FileErrors::cannotOpen(path);
    }

    // Another instance repairing the same log is waited for. Where it put a
    // repaired log in place meanwhile, that one is opened and repaired in turn.
    for (int attempt = 0; attempt < 100; ++attempt) {
        log.file = openShared(log.path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
        if (!log.file.isOpen())
            throw FileErrors::cannotOpen(path);
        if (GetFileType(log.file.get()) != FILE_TYPE_DISK)
            throw FileErrors::cannotOpen(path);
        waitForOtherRepairs(log.file.get());
        if (!identify(log.file.get(), log.identity))
            throw FileErrors::readError();
        if (log.identity.attributes & FILE_ATTRIBUTE_DIRECTORY)
            throw FileErrors::cannotOpen(path);
        if (log.identity.sameFile(identityAtPath(log.path)))
            return log;
    }
    throw FileErrors::readError();
}

QString shortName(const QString &suffix)
{
    return u"~zv%1%2"_s.arg(QRandomGenerator::system()->generate(), 8, 16, QChar(u'0')).arg(suffix);
}

struct NewFile
{
    QString path;
    Handle file;
    bool marked = false;
    // Names it in the state folder for as long as it is there.
    std::unique_ptr<LeftoverNote> note;
};

// Decides, and for a replace makes the new file beside the log, with a short
// name so that a log whose name is as long as names may be still gets one.
Rewrite chooseRewrite(const Log &log, NewFile &newFile, const QString &stateFolder)
{
    if (log.identity.links > 1)
        return Rewrite::InPlace;
    for (int attempt = 0; attempt < 10 && !newFile.file.isOpen(); ++attempt) {
        newFile.path = QDir(log.folder).filePath(shortName(u".tmp"_s));
        newFile.note = std::make_unique<LeftoverNote>(stateFolder, newFile.path);
        newFile.file = Handle(CreateFileW(WindowsFile::win32Path(newFile.path).c_str(),
                                          GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!newFile.file.isOpen() && GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    if (!newFile.file.isOpen()) {
        newFile.note.reset();
        newFile.path.clear();
        return Rewrite::InPlace;
    }
    newFile.marked = WindowsFile::markForDeletion(newFile.file.get(), true);
    return Rewrite::ByReplace;
}

void discardNewFile(NewFile &newFile)
{
    if (!newFile.file.isOpen() && newFile.path.isEmpty())
        return;
    if (!newFile.marked || !WindowsFile::markForDeletion(newFile.file.get(), true)) {
        newFile.file = Handle();
        DeleteFileW(WindowsFile::win32Path(newFile.path).c_str());
    }
    newFile.file = Handle();
    newFile.path.clear();
    newFile.note.reset();
}

// The log must not have changed since it was read, nor been replaced or
// renamed: the name must still reach the file read.
void checkUnchanged(const Log &log, qint64 bytesRead)
{
    FileIdentity now;
    if (log.file.isOpen() && (!identify(log.file.get(), now) || !log.identity.unchanged(now)))
        throw FileErrors::readError();
    const FileIdentity named = identityAtPath(log.path);
    if (!log.identity.unchanged(named) || named.size != bytesRead)
        throw FileErrors::readError();
}

std::function<void(qint64)> reportFrom(qint64 offset, qint64 expected, const CopyProgress &progress)
{
    if (!progress)
        return {};
    return [=](qint64 copied) { progress(offset + copied, std::max(offset + copied, expected)); };
}

// Pushes the rename to the disk: flushing a file of the volume commits the
// file system's journal with it.
void flushName(const std::wstring &path)
{
    const Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.isOpen())
        FlushFileBuffers(file.get());
}

bool replaceWithNewFile(Log &log, const std::wstring &newPath, const std::wstring &backupPath)
{
    const auto replace = [&] {
        return ReplaceFileW(log.path.c_str(), newPath.c_str(), backupPath.c_str(), REPLACEFILE_WRITE_THROUGH,
                            nullptr, nullptr)
            != FALSE;
    };
    // First with the log still held, so that no one writes it in between;
    // where the system wants it let go for the replace, after a last look.
    if (replace())
        return true;
    const DWORD error = GetLastError();
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED && error != ERROR_UNABLE_TO_REMOVE_REPLACED)
        return false;
    log.file = Handle();
    if (!log.identity.unchanged(identityAtPath(log.path)))
        throw FileErrors::readError();
    return WindowsFile::retryWhileBusy([&] {
        if (replace())
            return true;
        if (GetLastError() == ERROR_UNABLE_TO_REMOVE_REPLACED)
            SetLastError(ERROR_SHARING_VIOLATION);
        return false;
    });
}

// ReplaceFileW gives the new file the log's attributes and creation time on
// Windows' own file systems; given here first, they also reach the new file
// where a replace is carried out as a plain rename (a share served by
// another system).
void carryBasicInformation(HANDLE log, HANDLE newFile)
{
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(log, FileBasicInfo, &basic, sizeof(basic)))
        return;
    FILE_BASIC_INFO carried{};
    carried.CreationTime = basic.CreationTime;
    carried.FileAttributes = basic.FileAttributes
        & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    SetFileInformationByHandle(newFile, FileBasicInfo, &carried, sizeof(carried));
}

// False where the log is left as it was for a rewrite in place.
bool replaceByNewFile(Log &log, NewFile &newFile, const QByteArray &block, const CopyProgress &progress)
{
    const auto cleanUp = qScopeGuard([&] { discardNewFile(newFile); });
    if (!WindowsFile::writeAllAt(newFile.file.get(), block.constData(), block.size(), 0))
        throw FileErrors::writeError();
    const qint64 total = block.size() + log.identity.size;
    const qint64 copied = copyToEnd(log.file.get(), 0, newFile.file.get(), block.size(),
                                    reportFrom(block.size(), total, progress));
    carryBasicInformation(log.file.get(), newFile.file.get());
    if (!FlushFileBuffers(newFile.file.get()))
        throw FileErrors::writeError();
    checkUnchanged(log, copied);

    // ReplaceFileW opens the new file itself, by its name.
    const QString backup = QDir(log.folder).filePath(shortName(u".old"_s));
    const std::wstring backupPath = WindowsFile::win32Path(backup);
    FileIdentity newIdentity;
    if (!identify(newFile.file.get(), newIdentity))
        throw FileErrors::writeError();
    if (newFile.note)
        newFile.note->nameReplace(log.shownPath, backup, newIdentity);
    if (newFile.marked && !WindowsFile::markForDeletion(newFile.file.get(), false))
        throw FileErrors::cannotCreate(log.shownPath);
    newFile.marked = false;
    newFile.file = Handle();
    const std::wstring newPath = WindowsFile::win32Path(newFile.path);
    if (!replaceWithNewFile(log, newPath, backupPath)) {
        const DWORD error = GetLastError();
        if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
            // The log was moved aside and the new file not moved in: the log
            // goes back to its name.
            if (!MoveFileExW(backupPath.c_str(), log.path.c_str(), MOVEFILE_WRITE_THROUGH))
                throw FileErrors::oldBytesKeptAt(FileErrors::cannotCreate(log.shownPath).text(), backup);
        } else if (!WindowsFile::isBusyError(error) && error != ERROR_UNABLE_TO_REMOVE_REPLACED
                   && log.identity.unchanged(identityAtPath(log.path))) {
            // The new file cannot take the log's place with all the log
            // has (its security, streams or attributes): in place instead.
            return false;
        }
        throw FileErrors::cannotCreate(log.shownPath);
    }
    newFile.path.clear();
    log.file = Handle();
    // The old log, now under the backup name, must be the file that was read:
    // where the log had to be let go for the replace, another program may have
    // written it or saved another in its place meanwhile. That one goes back.
    if (!log.identity.unchanged(identityAtPath(backupPath))) {
        if (!MoveFileExW(backupPath.c_str(), log.path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            throw FileErrors::oldBytesKeptAt(FileErrors::readError().text(), backup);
        throw FileErrors::readError();
    }
    // Its blocks are freed with it.
    if (!WindowsFile::retryWhileBusy([&] { return DeleteFileW(backupPath.c_str()) != FALSE; }) && newFile.note)
        newFile.note->keep();
    newFile.note.reset();
    flushName(log.path);
    if (progress)
        progress(block.size() + copied, block.size() + copied);
    return true;
}

[[noreturn]] void failKeepingOldBytes(const QString &error, InPlaceBackup &backup)
{
    backup.keep();
    throw FileErrors::oldBytesKeptAt(error, backup.copyPath());
}

void rewriteInPlace(Log &log, const QByteArray &block, const QString &stateFolder, const CopyProgress &progress)
{
    // Read and written through one handle, still without write sharing.
    log.file = Handle();
    const Handle file = openShared(log.path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ);
    if (!file.isOpen())
        throw FileErrors::cannotCreate(log.shownPath);
    FileIdentity opened;
    if (!identify(file.get(), opened) || !log.identity.unchanged(opened))
        throw FileErrors::readError();

    // The bytes are copied twice, to the state folder and back: both count.
    const qint64 expected = 2 * log.identity.size + block.size();
    InPlaceBackup backup(stateFolder, file.get(), log.shownPath, log.identity, block,
                         reportFrom(0, expected, progress));
    if (backup.size() != log.identity.size)
        throw FileErrors::readError();
    const qint64 total = 2 * backup.size() + block.size();
    const auto putBackOrKeep = [&](const QString &error) {
        if (!backup.putBack(file.get()))
            failKeepingOldBytes(error, backup);
    };
    try {
        if (!WindowsFile::writeAllAt(file.get(), block.constData(), block.size(), 0))
            throw FileErrors::writeError();
        if (copyToEnd(backup.handle(), 0, file.get(), block.size(),
                      reportFrom(backup.size() + block.size(), total, progress))
            != backup.size()) {
            throw FileErrors::readError();
        }
        if (!FlushFileBuffers(file.get()))
            throw FileErrors::writeError();
    } catch (const RepairError &error) {
        putBackOrKeep(error.text());
        throw;
    } catch (const std::bad_alloc &) {
        putBackOrKeep(FileErrors::outOfMemory().text());
        throw;
    } catch (...) {
        // Whatever stopped it, even the progress report, a log left half
        // moved would be lost.
        putBackOrKeep(FileErrors::writeError().text());
        throw;
    }
    // Until the record is marked done, a start would put the old bytes back:
    // the repair is undone now instead, and said so.
    if (!backup.discard()) {
        putBackOrKeep(FileErrors::writeError().text());
        throw FileErrors::writeError();
    }
    if (progress)
        progress(total, total);
}

} // namespace

void prependToFile(const QString &path, const QByteArray &block, const QString &stateFolder,
                   const CopyProgress &progress)
{
    Log log = openLog(path);
    NewFile newFile;
    switch (chooseRewrite(log, newFile, stateFolder)) {
    case Rewrite::ByReplace:
        if (!replaceByNewFile(log, newFile, block, progress))
            rewriteInPlace(log, block, stateFolder, progress);
        break;
    case Rewrite::InPlace:
        rewriteInPlace(log, block, stateFolder, progress);
        break;
    }
}
