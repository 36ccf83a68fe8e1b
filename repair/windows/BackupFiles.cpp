#include "BackupFiles.h"

#include "ByteCopy.h"
#include "VolumeAnswers.h"
#include "WindowsFile.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

using namespace Qt::StringLiterals;
using WindowsFile::fromNative;
using WindowsFile::toNative;

namespace BackupFiles {

namespace {

std::wstring wide(const QString &path)
{
    return WindowsFile::win32Path(path);
}

// How long a start asks after a log's folder before it leaves the record for
// a later start: the window waits for the start.
constexpr DWORD FolderBoundMs = 1000;

// The lock between a start's sweep and repairs making something: a file in
// the state folder that repairs open together (read and delete sharing) and
// a start alone (no sharing), so that either keeps the other out. It goes
// with its last handle, however the program ends. Had at the first try or
// after the busy retries, or not at all: either side then goes on without
// it, as where the state folder takes no lock.
const QString FolderLockName = u"backup.lock"_s;

} // namespace

bool NativeFileTraits::isOpen(Value file)
{
    return fromNative(file) != INVALID_HANDLE_VALUE && file != 0;
}

void NativeFileTraits::close(Value file)
{
    CloseHandle(fromNative(file));
}

File createNew(const QString &path, Holding holding)
{
    // Held: no sharing at all. Shared: it may be read, and renamed or removed
    // by name while this handle is open. No right to delete through the
    // handle, which readers that do not share deletion (QFile) would meet.
    const DWORD sharing = holding == Holding::Held ? 0 : FILE_SHARE_READ | FILE_SHARE_DELETE;
    return File(toNative(CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, sharing, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr)));
}

OpenedFile openHeld(const QString &path)
{
    OpenedFile opened;
    opened.file = File(toNative(CreateFileW(wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL, nullptr)));
    const DWORD error = GetLastError();
    if (opened.file.isOpen())
        opened.how = Opened::Yes;
    else if (error == ERROR_SHARING_VIOLATION)
        opened.how = Opened::InUse;
    else if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
        opened.how = Opened::Gone;
    return opened;
}

bool writeAt(Native file, const QByteArray &data, qint64 offset)
{
    return WindowsFile::writeAllAt(fromNative(file), data.constData(), data.size(), offset);
}

qint64 readAt(Native file, char *data, qint64 size, qint64 offset)
{
    return WindowsFile::readUpTo(fromNative(file), data, size, offset);
}

bool resize(Native file, qint64 size)
{
    return WindowsFile::resize(fromNative(file), size);
}

bool flush(Native file)
{
    return WindowsFile::flush(fromNative(file));
}

qint64 copyToEnd(Native from, qint64 fromOffset, Native to, qint64 toOffset,
                 const std::function<void(qint64 copied)> &copiedSoFar, const std::function<void()> &beforeEachWrite)
{
    return ::copyToEnd(fromNative(from), fromOffset, fromNative(to), toOffset, copiedSoFar, beforeEachWrite);
}

std::optional<Identity> identify(Native file)
{
    Identity identity;
    if (!::identify(fromNative(file), identity))
        return {};
    identity.regular
        = GetFileType(fromNative(file)) == FILE_TYPE_DISK && !(identity.attributes & FILE_ATTRIBUTE_DIRECTORY);
    return identity;
}

bool renameDurably(const QString &from, const QString &to)
{
    return WindowsFile::retryWhileBusy(
        [&] {
            return MoveFileExW(wide(from).c_str(), wide(to).c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                != FALSE;
        },
        WindowsFile::Denial::MayPass);
}

bool removeDurably(const QString &path)
{
    if (!WindowsFile::retryWhileBusy([&] { return DeleteFileW(wide(path).c_str()) != FALSE; }))
        return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND;
    // A record a power cut brings back would put old bytes over a log
    // written since: the folder's entry goes to the disk too.
    return WindowsFile::flushFolder(wide(QFileInfo(path).absolutePath()));
}

bool removeUnlessHeld(const QString &path)
{
    // Not waited for: a held copy refuses its removal for as long as a
    // repair runs.
    return DeleteFileW(wide(path).c_str()) != FALSE || GetLastError() == ERROR_FILE_NOT_FOUND;
}

bool renameIfFree(const QString &from, const QString &to)
{
    return WindowsFile::retryWhileBusy(
        [&] { return MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_WRITE_THROUGH) != FALSE; });
}

bool exists(const QString &path)
{
    return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

File openToRead(const QString &path)
{
    return File(toNative(CreateFileW(wide(path).c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr)));
}

bool folderAnswers(const QString &folder)
{
    return WindowsFile::folderAnswers(folder, FolderBoundMs);
}

QString createFolder(const QString &parent, const QString &prefix)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString folder = QDir(parent).filePath(
            prefix + u"%1"_s.arg(QRandomGenerator::system()->generate(), 8, 16, QChar(u'0')));
        if (CreateDirectoryW(wide(folder).c_str(), nullptr))
            return folder;
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    return {};
}

bool removeEmptyFolder(const QString &path)
{
    return RemoveDirectoryW(wide(path).c_str()) != FALSE;
}

File lockFolder(const QString &folder, FolderUse use)
{
    const std::wstring path = wide(QDir(folder).filePath(FolderLockName));
    const DWORD flags = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_FLAG_DELETE_ON_CLOSE;
    if (use == FolderUse::Sweeping)
        return File(toNative(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_ALWAYS,
                                         flags, nullptr)));
    return File(toNative(WindowsFile::openRetrying(path, GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                                   OPEN_ALWAYS, flags)
                             .release()));
}

std::optional<quint64> folderVolume(const QString &folder)
{
    const quint64 volume = identityAtPath(wide(folder)).volume;
    return volume != 0 ? std::optional(volume) : std::nullopt;
}

namespace {

LogOpened notOpened(DWORD error)
{
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION)
        return LogOpened::InUse;
    if (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT)
        return LogOpened::NotWritable;
    // ERROR_FILE_NOT_FOUND included: its folder answered just before, and the
    // log is not in it. That says no more than that its disk is not there now:
    // a drive letter keeps its volume's serial number while the disk under it
    // is offline or another (under Wine, whatever is mounted there), and a
    // mount folder stays while its disk is absent. Closing the record would
    // leave a half-moved log so once the disk is back; kept, it is put back
    // then.
    return LogOpened::Unreachable;
}

} // namespace

LogToRestore openLogToRestore(const QString &path)
{
    LogToRestore log;
    // A folder on a share that is offline can keep CreateFileW waiting for
    // the network's timeout: asked first, with a bound.
    if (!WindowsFile::folderAnswers(QFileInfo(path).absolutePath(), FolderBoundMs)) {
        log.how = LogOpened::Unreachable;
        return log;
    }
    // The attribute the user set decides, as it does for a repair: Windows
    // refuses to write such a file to everyone, administrators included.
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
        log.how = LogOpened::NotWritable;
        return log;
    }
    log.file = File(
        toNative(WindowsFile::openRetrying(wide(path), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ).release()));
    log.how = log.file.isOpen() ? LogOpened::Yes : notOpened(GetLastError());
    return log;
}

// Any failure is taken for a folder that takes no new file: one this user
// may not write (under Program Files), one not there, a share or a sync
// client that refuses.
MadeFile createNewToKeep(const QString &path)
{
    MadeFile made;
    made.file = createNew(path, Holding::Shared);
    made.how = made.file.isOpen() ? Made::Yes : Made::FolderTakesNone;
    return made;
}

bool flushData(Native file)
{
    return flush(file);
}

NameHolds whatIsAt(const QString &path)
{
    const std::wstring name = wide(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return GetLastError() == ERROR_FILE_NOT_FOUND ? NameHolds::Nothing : NameHolds::Unknown;
    if (WindowsFile::isLinkTag(WindowsFile::reparseTagAt(name)))
        return NameHolds::Link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return NameHolds::Folder;
    return attributes & FILE_ATTRIBUTE_READONLY ? NameHolds::ReadOnlyFile : NameHolds::WritableFile;
}

} // namespace BackupFiles
