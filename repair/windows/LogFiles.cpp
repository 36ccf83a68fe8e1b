#include "LogFiles.h"

#include "ByteCopy.h"
#include "FileErrors.h"
#include "LeftoverNote.h"
#include "VolumeAnswers.h"
#include "WindowsFile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QScopeGuard>

#include <functional>
#include <memory>

using namespace Qt::StringLiterals;
using WindowsFile::Handle;

namespace {

// How a log is rewritten. The questions are asked in this order and the
// first that applies decides:
//
//   the path names a device (\\.\COM1, a pipe)         refused: "は開けません",
//                                                      before anything is written
//   another instance of this program repairs it        waited for, up to 30 seconds,
//                                                      then refused: "を作成できません";
//                                                      what it left part-way is settled
//                                                      before the log is looked at
//   it reaches no file (a folder, a link to nothing)   refused: "は開けません"
//   it has the read-only attribute                     refused: "を作成できません"
//   another program holds it so that it may not be     retried for about two
//   read (one writing it, or sharing nothing)          seconds, then refused: "は開けません"
//   another program holds it so that it may not be     retried for about two
//   written, or this user may not write its bytes      seconds, then refused: "を作成できません"
//   it has other hard links, which a new file would    in place
//   leave holding the old bytes
//   its name is a symbolic link or a junction, which   in place, through the link
//   must keep leading where it did
//   its volume's file IDs do not hold across a rename  in place
//   (FAT, exFAT) or are 0: nothing could tell the log
//   moved aside from another file
//   its folder takes no new file                       in place
//   the new file cannot be given the log's identity    in place, after the new
//   (ReplaceFileW fails, or keeps failing for access   file is removed
//   as some shares make it, the log still as it was)
//   otherwise                                          a new file put in its place
//                                                      by ReplaceFileW
//
// Any other reparse point (a cloud placeholder, a deduplicated file) is a
// plain file here. The log stays open without write sharing from the first
// read to the end: no other program can write it meanwhile, so nothing it
// appends is lost. ReplaceFileW keeps the log's attributes, creation time,
// security, streams, object ID, encryption and compression. In place is
// slower, since the old bytes are first copied to the user's state folder so
// that a failure or a crash part-way can put them back.
enum class Rewrite { ByReplace, InPlace };

// Instances of this program take turns on a log: each holds a mutex named
// after the log's full path from before it opens the log until it is done
// with it. Named after the path, not the file: a replace puts another file
// under the name. A mutex rather than a lock on the log: a handle on the log,
// whatever its sharing, would meet the other instance's and ReplaceFileW's.
// Instances that reach one log by different paths (another hard link, a
// share's name and a mapped drive), or from other machines, do not take
// turns; the checks below stop one of them with an error instead.
class Turn
{
public:
    Turn(const QString &key, const std::function<void()> &waiting)
    {
        const QByteArray hash = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex();
        const std::wstring name = L"Local\\zeved-log-" + QString::fromLatin1(hash).toStdWString();
        m_mutex = CreateMutexW(nullptr, FALSE, name.c_str());
        if (!m_mutex) {
            // Without the mutex the checks alone keep the log whole.
            m_state = State::Unavailable;
            return;
        }
        // Waited for in slices, so that the window is answered meanwhile.
        constexpr DWORD SliceMs = 50;
        const ULONGLONG deadline = GetTickCount64() + LogFiles::TurnWaitMs;
        for (;;) {
            switch (WaitForSingleObject(m_mutex, SliceMs)) {
            case WAIT_OBJECT_0:
            case WAIT_ABANDONED:
                // An instance that ended without letting go may have left the
                // log part-way: the caller settles that before the log is read.
                m_state = State::Held;
                return;
            case WAIT_TIMEOUT:
                if (GetTickCount64() >= deadline) {
                    m_state = State::TimedOut;
                    return;
                }
                if (waiting)
                    waiting();
                break;
            default:
                m_state = State::Unavailable;
                return;
            }
        }
    }
    ~Turn()
    {
        if (m_state == State::Held)
            ReleaseMutex(m_mutex);
        if (m_mutex)
            CloseHandle(m_mutex);
    }
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;

    bool timedOut() const { return m_state == State::TimedOut; }

private:
    enum class State { Held, TimedOut, Unavailable };
    HANDLE m_mutex = nullptr;
    State m_state = State::Unavailable;
};

struct FoundLog
{
    QString shownPath;
    // Resolved, as the notes for a later start keep it: a path relative to
    // the current folder, or to a drive's (C:log.nylg), would reach another
    // file from another program's current folder.
    QString fullPath;
    std::wstring path;
    QString folder;
    // Declared before the handle, so that the turn ends after it is closed.
    std::unique_ptr<Turn> turn;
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

bool isNotFound(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// A file the name still reaches, unless the IDs say it is another. Where the
// volume gives no IDs its size and last write must match.
bool stillTheFile(const FileIdentity &was, const FileIdentity &now)
{
    return now.exists() && !was.otherFile(now) && (was.hasId() || was.sameBytes(now));
}

FoundLog openLog(const QString &path, const LogFiles::Turn &waitForTurn)
{
    FoundLog log;
    log.shownPath = path;
    if (path.isEmpty() || namesADevice(path))
        throw FileErrors::cannotOpen(path);
    // A full path with the \\?\ prefix: a device name such as COM1.nylg is
    // then a file name like any other, which no file has.
    log.path = WindowsFile::win32Path(path);
    log.fullPath = QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    log.folder = QFileInfo(log.fullPath).absolutePath();

    // Where another instance is repairing the log, the log it leaves is the
    // one repaired here, so that both add their blocks. Waited for before the
    // first look: its replace leaves the name without a file for a moment.
    auto turn = std::make_unique<Turn>(log.fullPath.toLower(), waitForTurn.waiting);
    if (turn->timedOut())
        throw FileErrors::cannotCreate(path);
    if (waitForTurn.settle)
        waitForTurn.settle(log.fullPath);
    const DWORD attributes = GetFileAttributesW(log.path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
        throw FileErrors::cannotOpen(path);
    if (attributes & FILE_ATTRIBUTE_READONLY)
        throw FileErrors::cannotCreate(path);
    // Another program may save a new log over it between the look and the
    // opening: the one opened must be the one looked at.
    for (int attempt = 0; attempt < 10; ++attempt) {
        // Looked at without getting in anyone's way.
        const FileIdentity named = identityAtPath(log.path);
        if (!named.exists() || (named.attributes & FILE_ATTRIBUTE_DIRECTORY))
            throw FileErrors::cannotOpen(path);

        // Proves the right to write its bytes, which the attribute alone
        // does not tell: the security of the file or its share may forbid it.
        // A sharing error only says that someone holds it; whether that one
        // lets it be read decides the text below.
        bool heldAgainstWriting = false;
        {
            const Handle probe = openShared(log.path, FILE_WRITE_DATA,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
            if (!probe.isOpen()) {
                const DWORD error = GetLastError();
                if (isNotFound(error))
                    throw FileErrors::cannotOpen(path);
                if (error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION)
                    throw FileErrors::cannotCreate(path);
                heldAgainstWriting = true;
            } else if (GetFileType(probe.get()) != FILE_TYPE_DISK) {
                throw FileErrors::cannotOpen(path);
            }
        }
        // A program writing the log (a chat client recording it) keeps it
        // from being read without write sharing, as the first step of a
        // repair reads it. Asked once where the probe has waited already.
        log.file = heldAgainstWriting
            ? Handle(CreateFileW(log.path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr))
            : openShared(log.path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
        if (!log.file.isOpen() || GetFileType(log.file.get()) != FILE_TYPE_DISK)
            throw FileErrors::cannotOpen(path);
        if (heldAgainstWriting)
            throw FileErrors::cannotCreate(path);
        if (!identify(log.file.get(), log.identity))
            throw FileErrors::readError();
        if (log.identity.attributes & FILE_ATTRIBUTE_DIRECTORY)
            throw FileErrors::cannotOpen(path);
        if (stillTheFile(named, log.identity)) {
            log.turn = std::move(turn);
            return log;
        }
        log.file = Handle();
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
Rewrite chooseRewrite(const FoundLog &log, NewFile &newFile, const QString &stateFolder)
{
    if (log.identity.links > 1)
        return Rewrite::InPlace;
    if (WindowsFile::isLinkTag(WindowsFile::reparseTagAt(log.path)))
        return Rewrite::InPlace;
    if (!idsHoldAcrossRename(log.file.get(), log.identity))
        return Rewrite::InPlace;
    for (int attempt = 0; attempt < 10 && !newFile.file.isOpen(); ++attempt) {
        // Not .tmp: the chat client records its logs under that extension,
        // and zeved repairs what has it.
        newFile.path = QDir(log.folder).filePath(shortName(u".new"_s));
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
    bool gone = true;
    if (!newFile.marked || !WindowsFile::markForDeletion(newFile.file.get(), true)) {
        newFile.file = Handle();
        gone = WindowsFile::retryWhileBusy(
                   [&] { return DeleteFileW(WindowsFile::win32Path(newFile.path).c_str()) != FALSE; })
            || GetLastError() == ERROR_FILE_NOT_FOUND;
    }
    newFile.file = Handle();
    newFile.path.clear();
    // A new file that stays, whole, beside the log keeps its note: the next
    // start removes it.
    if (!gone && newFile.note)
        newFile.note->keep();
    newFile.note.reset();
}

// The log must not have changed since it was read, nor been replaced or
// renamed: the name must still reach the file read.
void checkUnchanged(const FoundLog &log, qint64 bytesRead)
{
    FileIdentity now;
    if (log.file.isOpen() && (!identify(log.file.get(), now) || !log.identity.unchanged(now)))
        throw FileErrors::readError();
    const FileIdentity named = identityAtPath(log.path);
    if (!log.identity.unchanged(named) || named.size != bytesRead)
        throw FileErrors::readError();
}

// A log whose bytes changed is one a backup must take again: ReplaceFileW
// gives the new file the old log's attributes, the archive attribute as a
// backup that took the old log cleared it included.
void markForBackup(HANDLE log)
{
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(log, FileBasicInfo, &basic, sizeof(basic))
        || (basic.FileAttributes & FILE_ATTRIBUTE_ARCHIVE)) {
        return;
    }
    FILE_BASIC_INFO changed{};
    changed.FileAttributes = basic.FileAttributes | FILE_ATTRIBUTE_ARCHIVE;
    SetFileInformationByHandle(log, FileBasicInfo, &changed, sizeof(changed));
}

// Pushes the name change to the disk: flushing a file of the volume commits
// NTFS's journal with it, and on FAT writes the file's folder entry.
// ReplaceFileW's REPLACEFILE_WRITE_THROUGH is documented as not supported.
bool flushName(const std::wstring &path)
{
    HANDLE opened = INVALID_HANDLE_VALUE;
    WindowsFile::retryWhileBusy([&] {
        opened = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        return opened != INVALID_HANDLE_VALUE;
    });
    const Handle file(opened);
    if (!file.isOpen())
        return false;
    markForBackup(file.get());
    return WindowsFile::flush(file.get());
}

// Errors after which the log may still be rewritten in place: another
// program's handle, or a share that refuses what ReplaceFileW asks (the
// right to change the new file's security, to delete the log).
bool mayGoInPlaceAfter(DWORD error)
{
    return WindowsFile::isBusyError(error, WindowsFile::Denial::MayPass) || error == ERROR_UNABLE_TO_REMOVE_REPLACED;
}

// Held as openLog holds it: read, without letting anyone write.
Handle holdAgain(const FoundLog &log)
{
    return Handle(CreateFileW(log.path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

DWORD replaceWithNewFile(FoundLog &log, const std::wstring &newPath, const std::wstring &backupPath)
{
    const auto replace = [&] { return VolumeAnswers::current().replaceFile(log.path, newPath, backupPath); };
    // First with the log still held, so that no one writes it in between;
    // where the system wants it let go for the replace, it is let go for each
    // try alone, after a last look, and held again while the tries wait.
    DWORD error = replace();
    if (error == ERROR_SUCCESS || !mayGoInPlaceAfter(error))
        return error;
    if (WindowsFile::retryWhileBusy([&] {
            log.file = Handle();
            if (!log.identity.unchanged(identityAtPath(log.path)))
                throw FileErrors::readError();
            error = replace();
            if (error != ERROR_SUCCESS)
                log.file = holdAgain(log);
            // Released by another program after a moment, as a busy file is.
            SetLastError(error == ERROR_UNABLE_TO_REMOVE_REPLACED ? ERROR_SHARING_VIOLATION : error);
            return error == ERROR_SUCCESS;
        })) {
        return ERROR_SUCCESS;
    }
    return error;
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
    carried.FileAttributes = (basic.FileAttributes
                              & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED))
        | FILE_ATTRIBUTE_ARCHIVE;
    SetFileInformationByHandle(newFile, FileBasicInfo, &carried, sizeof(carried));
}

bool moveBack(const std::wstring &backupPath, const std::wstring &logPath)
{
    return WindowsFile::retryWhileBusy(
        [&] {
            return MoveFileExW(backupPath.c_str(), logPath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                != FALSE;
        },
        WindowsFile::Denial::MayPass);
}

// False where the log is left as it was for a rewrite in place.
bool replaceByNewFile(FoundLog &log, NewFile &newFile, const QByteArray &block, const CopyProgress &progress)
{
    const auto cleanUp = qScopeGuard([&] { discardNewFile(newFile); });
    if (!WindowsFile::writeAllAt(newFile.file.get(), block.constData(), block.size(), 0))
        throw FileErrors::writeError();
    const qint64 total = block.size() + log.identity.size;
    const qint64 copied = copyToEnd(log.file.get(), 0, newFile.file.get(), block.size(),
                                    progressFrom(block.size(), total, progress));
    carryBasicInformation(log.file.get(), newFile.file.get());
    if (!WindowsFile::flush(newFile.file.get()))
        throw FileErrors::writeError();
    checkUnchanged(log, copied);

    // ReplaceFileW opens the new file itself, by its name.
    const QString backup = QDir(log.folder).filePath(shortName(u".old"_s));
    const std::wstring backupPath = WindowsFile::win32Path(backup);
    if (newFile.note && !newFile.note->nameReplace(log.fullPath, backup, block))
        newFile.note.reset();
    if (newFile.marked && !WindowsFile::markForDeletion(newFile.file.get(), false))
        throw FileErrors::cannotCreate(log.shownPath);
    newFile.marked = false;
    newFile.file = Handle();
    const std::wstring newPath = WindowsFile::win32Path(newFile.path);
    if (const DWORD error = replaceWithNewFile(log, newPath, backupPath); error != ERROR_SUCCESS) {
        if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
            // The log was moved aside and the new file not moved in: the log
            // goes back to its name.
            if (!MoveFileExW(backupPath.c_str(), log.path.c_str(), MOVEFILE_WRITE_THROUGH)) {
                if (newFile.note)
                    newFile.note->keep();
                throw FileErrors::oldBytesKeptAt(FileErrors::cannotCreate(log.shownPath).text(), backup);
            }
            throw FileErrors::cannotCreate(log.shownPath);
        }
        // The new file cannot take the log's place with all the log has (its
        // security, streams or attributes), or the share refuses what the
        // replace asks: in place instead, where the log is as it was read.
        if (log.identity.unchanged(identityAtPath(log.path)))
            return false;
        throw FileErrors::readError();
    }
    newFile.path.clear();
    log.file = Handle();
    // The old log, now under the backup name, must be the file that was read:
    // where the log had to be let go for the replace, another program may have
    // written it or saved another in its place meanwhile. That one goes back.
    if (!log.identity.unchanged(identityAtPath(backupPath))) {
        if (!moveBack(backupPath, log.path)) {
            if (newFile.note)
                newFile.note->keep();
            throw FileErrors::oldBytesKeptAt(FileErrors::readError().text(), backup);
        }
        throw FileErrors::readError();
    }
    // The name change reaches the disk before the old log goes: on a FAT
    // stick with write caching a power cut could otherwise leave neither. Where
    // it cannot be made durable the old log goes back; the note stays, so that
    // a start settles whatever a power cut leaves.
    if (!flushName(log.path)) {
        if (newFile.note)
            newFile.note->keep();
        if (moveBack(backupPath, log.path))
            throw FileErrors::writeError();
        // Neither flushed nor moved back (a sync client holds the new log):
        // the repaired log keeps the name, and is what the user is told of.
        // The note stays, and a start removes the old log once it finds the
        // repaired one at the name.
        if (progress)
            progress(block.size() + copied, block.size() + copied);
        return true;
    }
    // Its blocks are freed with it.
    if (!WindowsFile::retryWhileBusy([&] { return DeleteFileW(backupPath.c_str()) != FALSE; }) && newFile.note)
        newFile.note->keep();
    newFile.note.reset();
    if (progress)
        progress(block.size() + copied, block.size() + copied);
    return true;
}

class WindowsLog final : public LogFiles::Log
{
public:
    FoundLog log;
    NewFile newFile;

    QString recordedPath() const override { return log.fullPath; }

    BackupFiles::Identity identity() const override
    {
        FileIdentity identity = log.identity;
        identity.regular = true;
        return identity;
    }

    LogFiles::Method chooseMethod(const QString &stateFolder) override
    {
        return chooseRewrite(log, newFile, stateFolder) == Rewrite::ByReplace ? LogFiles::Method::NewFile
                                                                             : LogFiles::Method::InPlace;
    }

    LogFiles::Replaced replaceByNewFile(const QByteArray &block, const CopyProgress &progress) override
    {
        return ::replaceByNewFile(log, newFile, block, progress) ? LogFiles::Replaced::Yes
                                                                 : LogFiles::Replaced::LogUntouched;
    }

    BackupFiles::Native openForRewrite() override
    {
        // Read and written through one handle, still without write sharing;
        // the handle that reads it lets no one write, this one included.
        log.file = Handle();
        log.file = openShared(log.path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ);
        if (!log.file.isOpen())
            throw FileErrors::cannotCreate(log.shownPath);
        checkUnchanged(log.identity.size);
        return WindowsFile::toNative(log.file.get());
    }

    // Where the volume gives no IDs, the file's size and last write tell.
    void checkUnchanged(qint64 size) override
    {
        FileIdentity now;
        if (!identify(log.file.get(), now) || !stillTheFile(log.identity, now) || !log.identity.sameBytes(now)
            || now.size != size) {
            throw FileErrors::readError();
        }
    }

    // Held without write sharing from the first read to the end.
    void refuseIfWrittenMeanwhile() override {}
    LogFiles::Others others() override { return LogFiles::Others::HeldOff; }
    bool nameReachesLog() override { return true; }
    void letOthersIn() override {}
};

} // namespace

std::unique_ptr<LogFiles::Log> LogFiles::openLog(const QString &path, const Turn &turn)
{
    auto opened = std::make_unique<WindowsLog>();
    opened->log = ::openLog(path, turn);
    return opened;
}

// Lengthened by moving the file's end, which no other program can meanwhile.
LogFiles::Appended LogFiles::appendAtEnd(BackupFiles::Native, const QByteArray &)
{
    return Appended::Unsupported;
}

LogFiles::Allocated LogFiles::allocate(BackupFiles::Native, qint64, qint64)
{
    return Allocated::Unsupported;
}
