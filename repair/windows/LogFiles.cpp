#include "LogFiles.h"

#include "ByteCopy.h"
#include "FileErrors.h"
#include "VolumeAnswers.h"
#include "WindowsFile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QScopeGuard>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

using namespace Qt::StringLiterals;
using WindowsFile::Handle;

namespace {

// How a log is rewritten. The questions are asked in this order and the
// first that applies decides:
//
//   the path names a device (\\.\COM1, a pipe)         refused: "は開けません",
//                                                      before anything is written
//   another instance of this program repairs it, by    waited for, up to 30 seconds,
//   whatever spelling or other hard link               then refused: "を作成できません";
//                                                      what it left part-way is settled
//                                                      before the log is looked at
//   it reaches no file (a folder, a link to nothing)   refused: "は開けません"
//   it has the read-only attribute                     refused: "を作成できません"
//   another program holds it so that it may not be     retried for about two
//   read (one writing it, or sharing nothing)          seconds, then refused: "は開けません"
//   another program holds it so that it may not be     retried for about two
//   written, or this user may not write its bytes      seconds, then refused: "を作成できません"
//   it is an alternate data stream (host.txt:s.nylg),  in place: a new file would be
//   which only its host file's name reaches            a file beside the host, not a stream
//   it has other hard links, which a new file would    in place
//   leave holding the old bytes
//   its name is a symbolic link or a junction, which   in place, through the link
//   must keep leading where it did
//   its volume's file IDs do not hold across a rename  in place
//   (FAT, exFAT) or are 0: nothing could tell the log
//   moved aside from another file
//   its folder takes no new file                       in place
//   the state folder takes no note of the new file,    refused: "を作成できません"
//   which a start needs should the replace be cut off  naming the state folder
//   its disk has less room than the log and its block  in place, after the new file
//                                                      is removed: the old bytes are
//                                                      copied to the state folder
//   the new file cannot be given the log's identity    in place, after the new
//   (ReplaceFileW fails, or keeps failing for access   file is removed
//   as some shares make it, the log still as it was)
//   otherwise                                          a new file put in its place
//                                                      by ReplaceFileW
//
// The log stays open without write sharing from the first read to the end:
// no other program can write it meanwhile, so nothing it appends is lost.
// Any other reparse point is a plain file (isLinkTag). ReplaceFileW keeps the
// log's attributes, creation time, security, streams, object ID, encryption
// and compression. In place is slower, since the old bytes are first copied
// to the user's state folder so that a failure or a crash part-way can put
// them back.

// Instances of this program take turns on a log: each holds two mutexes from
// before it opens the log until it is done with it, one named after the
// log's path as Windows itself has it (finalPath: every spelling of one name
// gives it, and it outlasts a replace, which puts another file under the
// name) and one after the file's volume and ID (another hard link of it).
// Always the name's first: no two instances wait for each other. Mutexes
// rather than a lock on the log: a handle on the log, whatever its sharing,
// would meet the other instance's and ReplaceFileW's. Instances on other
// machines do not take turns; the checks below stop one of them with an
// error instead.
class Turn
{
public:
    enum class Had { Held, Abandoned, TimedOut };

    Turn(const QString &key, ULONGLONG deadline, const std::function<void()> &waiting)
    {
        const QByteArray hash = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex();
        const std::wstring name = L"Local\\zeved-log-" + QString::fromLatin1(hash).toStdWString();
        // Waited for in slices, so that the window is answered meanwhile.
        constexpr DWORD SliceMs = 50;
        for (;;) {
            // A mutex that cannot be made nor opened (one an elevated
            // instance made, which this user may not open) is another
            // instance's turn all the same: it goes with that instance.
            if (!m_mutex)
                m_mutex = CreateMutexW(nullptr, FALSE, name.c_str());
            if (!m_mutex)
                m_mutex = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
            if (!m_mutex)
                m_mutex = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
            const DWORD waited = m_mutex ? WaitForSingleObject(m_mutex, SliceMs) : WAIT_FAILED;
            if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
                // Abandoned: an instance that ended without letting go may
                // have left the log part-way; the caller settles that
                // before the log is read.
                m_had = waited == WAIT_OBJECT_0 ? Had::Held : Had::Abandoned;
                return;
            }
            if (waited != WAIT_TIMEOUT) {
                if (m_mutex)
                    CloseHandle(std::exchange(m_mutex, nullptr));
                Sleep(SliceMs);
            }
            if (GetTickCount64() >= deadline) {
                m_had = Had::TimedOut;
                return;
            }
            if (waiting)
                waiting();
        }
    }
    ~Turn()
    {
        if (m_had != Had::TimedOut)
            ReleaseMutex(m_mutex);
        if (m_mutex)
            CloseHandle(m_mutex);
    }
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;

    Had had() const { return m_had; }

private:
    HANDLE m_mutex = nullptr;
    Had m_had = Had::TimedOut;
};

struct FoundLog
{
    QString shownPath;
    // Resolved, as the notes for a later start keep it: a path relative to
    // the current folder, or to a drive's (C:log.nylg), would reach another
    // file from another program's current folder.
    QString fullPath;
    // The path Windows has for the file (finalPath), which the records and
    // notes keep: every spelling of the log names it so.
    QString canonicalPath;
    std::wstring path;
    QString folder;
    // The log's own name in its folder, as the folder holds it (not a short
    // name): the one a log moved aside goes back to.
    std::wstring nameInFolder;
    // Declared before the handle, so that the turns end after it is closed.
    std::vector<std::unique_ptr<Turn>> turns;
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
    return WindowsFile::openRetrying(path, access, sharing, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN);
}

// A file the name still reaches, unless the IDs say it is another. Where the
// volume gives no IDs its size and last write must match.
bool stillTheFile(const FileIdentity &was, const FileIdentity &now)
{
    return now.exists() && !was.otherFile(now) && (was.hasId() || was.sameBytes(now));
}

// What a path reaches now, looked at without getting in anyone's way: the
// path Windows has for it, and its identity.
struct Reached
{
    QString canonicalPath;
    FileIdentity identity;
};

Reached reach(const std::wstring &path, const QString &fullPath)
{
    Reached reached;
    const Handle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (file.isOpen()) {
        reached.canonicalPath = WindowsFile::finalPath(file.get());
        if (!identify(file.get(), reached.identity))
            reached.identity = FileIdentity();
    }
    if (reached.canonicalPath.isEmpty()) {
        // Nothing there now, or the volume tells no path: the folder's path
        // and the name as given.
        const QFileInfo info(fullPath);
        const Handle folder(CreateFileW(WindowsFile::win32Path(info.absolutePath()).c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        QString folderPath = folder.isOpen() ? WindowsFile::finalPath(folder.get()) : QString();
        if (!folderPath.isEmpty() && !folderPath.endsWith(u'\\'))
            folderPath += u'\\';
        reached.canonicalPath = folderPath.isEmpty() ? fullPath : folderPath + info.fileName();
    }
    return reached;
}

// In the order the turns are taken (see Turn). A stream's ID is its host
// file's: the streams of one file take turns too, which costs only a wait.
QStringList turnKeys(const QString &canonicalPath, const FileIdentity &identity)
{
    QStringList keys{u"name:"_s + WindowsFile::upperCasedAsNames(canonicalPath)};
    if (identity.hasId()) {
        keys.append(u"file:%1:%2:%3"_s.arg(identity.volume, 16, 16, QChar(u'0'))
                        .arg(identity.indexHigh, 16, 16, QChar(u'0'))
                        .arg(identity.index, 16, 16, QChar(u'0')));
    }
    return keys;
}

// Settles what another instance left part-way on the log. One that was ended
// lets its turn go as its threads end, and its copy in the state folder only
// as its handles close just after: a held copy is asked after for a moment.
void settleWithTurn(const LogFiles::Turn &waitForTurn, const QString &recordedPath, const FileIdentity &identity,
                    bool abandoned)
{
    if (!waitForTurn.settle)
        return;
    const ULONGLONG until = GetTickCount64() + 2000;
    for (DWORD pause = 10;; pause = std::min<DWORD>(pause * 2, 200)) {
        try {
            waitForTurn.settle(recordedPath, identity);
            return;
        } catch (const RepairError &) {
            if (!abandoned || GetTickCount64() >= until)
                throw;
        }
        Sleep(pause);
    }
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
    // log is opened: its replace leaves the name without a file for a moment,
    // and puts another file under it, whose turn is then taken instead.
    const ULONGLONG deadline = GetTickCount64() + LogFiles::TurnWaitMs;
    std::vector<std::unique_ptr<Turn>> turns;
    QStringList turnsHad;
    bool abandoned = false;
    bool settled = false;
    for (int attempt = 0; attempt < 10; ++attempt) {
        const Reached reached = reach(log.path, log.fullPath);
        const QStringList keys = turnKeys(reached.canonicalPath, reached.identity);
        if (keys != turnsHad) {
            turns.clear();
            turnsHad.clear();
            settled = false;
            for (const QString &key : keys) {
                turns.push_back(std::make_unique<Turn>(key, deadline, waitForTurn.waiting));
                if (turns.back()->had() == Turn::Had::TimedOut)
                    throw FileErrors::cannotCreate(path);
                abandoned = abandoned || turns.back()->had() == Turn::Had::Abandoned;
            }
            turnsHad = keys;
            continue;
        }
        if (!settled) {
            settleWithTurn(waitForTurn, reached.canonicalPath, reached.identity, abandoned);
            settled = true;
        }

        const DWORD attributes = GetFileAttributesW(log.path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
            throw FileErrors::cannotOpen(path);
        if (attributes & FILE_ATTRIBUTE_READONLY)
            throw FileErrors::cannotCreate(path);
        // Looked at without getting in anyone's way: another program may save
        // a new log over it between the look and the opening, and the one
        // opened must be the one looked at.
        const FileIdentity named = identityAtPath(log.path);
        if (!named.exists() || (named.attributes & FILE_ATTRIBUTE_DIRECTORY))
            throw FileErrors::cannotOpen(path);

        // Proves the right to write its bytes, which the attribute alone does
        // not tell (the file's or its share's security may forbid it). A
        // sharing error only says someone holds it; whether it may be read
        // decides the text below.
        bool heldAgainstWriting = false;
        {
            const Handle probe = openShared(log.path, FILE_WRITE_DATA,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
            if (!probe.isOpen()) {
                const DWORD error = GetLastError();
                if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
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
        log.canonicalPath = WindowsFile::finalPath(log.file.get());
        if (log.canonicalPath.isEmpty())
            log.canonicalPath = reached.canonicalPath;
        // The file opened must be the one whose turns are had.
        if (stillTheFile(named, log.identity) && turnKeys(log.canonicalPath, log.identity) == turnsHad) {
            const QString name = QFileInfo(QDir::fromNativeSeparators(log.canonicalPath)).fileName();
            log.nameInFolder = WindowsFile::win32Path(
                QDir(log.folder).filePath(name.isEmpty() ? QFileInfo(log.fullPath).fileName() : name));
            log.turns = std::move(turns);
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
    QString stateFolder;
    QString path;
    Handle file;
    bool marked = false;
    // Names it in the state folder for as long as it is there.
    std::unique_ptr<LogFiles::Note> note;
};

// A stream's name has a colon after the host file's: host.txt:s.nylg, or
// host.txt:s.nylg:$DATA. A drive's colon is in the first part of the path.
bool isAlternateStream(const QString &fullPath)
{
    const QString native = QDir::toNativeSeparators(fullPath);
    return native.mid(native.lastIndexOf(u'\\') + 1).contains(u':');
}

class WindowsLog final : public LogFiles::Log
{
public:
    FoundLog log;
    NewFile newFile;

    QString recordedPath() const override { return log.canonicalPath; }

    BackupFiles::Identity identity() const override
    {
        FileIdentity identity = log.identity;
        identity.regular = true;
        return identity;
    }

    LogFiles::Method chooseMethod(const LogFiles::NoteMaker &makeNote) override;
    LogFiles::Replaced replaceByNewFile(const QByteArray &block, const CopyProgress &progress, QString &told) override;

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

    LogFiles::Others others() override { return LogFiles::Others::HeldOff; }
    void letOthersIn() override {}
};

// For a replace, makes the new file beside the log, with a short name so that
// a log whose name is as long as names may be still gets one.
LogFiles::Method WindowsLog::chooseMethod(const LogFiles::NoteMaker &makeNote)
{
    if (isAlternateStream(log.fullPath) || log.identity.links > 1
        || WindowsFile::isLinkTag(WindowsFile::reparseTagAt(log.path))
        || !idsHoldAcrossRename(log.file.get(), log.identity)) {
        return LogFiles::Method::InPlace;
    }
    for (int attempt = 0; attempt < 10 && !newFile.file.isOpen(); ++attempt) {
        // Not .tmp: the chat client records its logs under that extension,
        // and zeved repairs what has it.
        newFile.path = QDir(log.folder).filePath(shortName(u".new"_s));
        newFile.note = makeNote();
        // Without a note a replace cut off part-way would leave the log under
        // no name, with nothing to bring it back; in place would need the
        // state folder for its copy all the same.
        if (!newFile.note->isOpen() || !newFile.note->nameNewFile(newFile.path))
            throw FileErrors::cannotCreate(newFile.note->folder());
        newFile.stateFolder = newFile.note->folder();
        newFile.file = Handle(CreateFileW(WindowsFile::win32Path(newFile.path).c_str(),
                                          GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!newFile.file.isOpen() && GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    if (!newFile.file.isOpen()) {
        newFile.note.reset();
        newFile.path.clear();
        return LogFiles::Method::InPlace;
    }
    newFile.marked = WindowsFile::markForDeletion(newFile.file.get(), true);
    return LogFiles::Method::NewFile;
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

// Pushes the name change to the disk: flushing a file of the volume commits
// NTFS's journal with it, and on FAT writes the file's folder entry.
// ReplaceFileW's REPLACEFILE_WRITE_THROUGH is documented as not supported.
bool flushName(const std::wstring &path)
{
    const Handle file
        = WindowsFile::openRetrying(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (!file.isOpen())
        return false;
    // A log whose bytes changed is one a backup must take again: ReplaceFileW
    // gives the new file the old log's attributes, the archive attribute as a
    // backup that took the old log cleared it included.
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof(basic))
        && !(basic.FileAttributes & FILE_ATTRIBUTE_ARCHIVE)) {
        FILE_BASIC_INFO changed{};
        changed.FileAttributes = basic.FileAttributes | FILE_ATTRIBUTE_ARCHIVE;
        SetFileInformationByHandle(file.get(), FileBasicInfo, &changed, sizeof(changed));
    }
    return WindowsFile::flush(file.get());
}

DWORD replaceWithNewFile(FoundLog &log, const std::wstring &newPath, const std::wstring &backupPath)
{
    const auto replace = [&] { return VolumeAnswers::current().replaceFile(log.path, newPath, backupPath); };
    // First with the log still held, so that no one writes it in between;
    // where the system wants it let go for the replace (another program's
    // handle, or a share that refuses what ReplaceFileW asks: the right to
    // change the new file's security, to delete the log), it is let go for
    // each try alone, after a last look, and held again while the tries wait.
    DWORD error = replace();
    if (error == ERROR_SUCCESS
        || (!WindowsFile::isBusyError(error, WindowsFile::Denial::MayPass)
            && error != ERROR_UNABLE_TO_REMOVE_REPLACED)) {
        return error;
    }
    // Ends with the last try's error: ERROR_SUCCESS where one succeeded.
    WindowsFile::retryWhileBusy([&] {
        log.file = Handle();
        if (!log.identity.unchanged(identityAtPath(log.path)))
            throw FileErrors::readError();
        error = replace();
        if (error != ERROR_SUCCESS) {
            // As openLog holds it: read, without letting anyone write.
            log.file = Handle(CreateFileW(log.path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        }
        // Released by another program after a moment, as a busy file is.
        SetLastError(error == ERROR_UNABLE_TO_REMOVE_REPLACED ? ERROR_SHARING_VIOLATION : error);
        return error == ERROR_SUCCESS;
    });
    return error;
}

// ReplaceFileW gives the new file the log's attributes and creation time on
// Windows' own file systems; given here first, they also reach it where a
// replace is a plain rename (a share served by another system).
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

// The path as NtSetInformationFile takes a new name: \??\C:\..., \??\UNC\...
std::wstring ntPath(const std::wstring &win32)
{
    return win32.rfind(L"\\\\?\\", 0) == 0 ? L"\\??\\" + win32.substr(4) : L"\\??\\" + win32;
}

// FileRenameInfoEx, which the headers name only for newer systems than
// this program asks for.
constexpr auto RenameInfoEx = FILE_INFO_BY_HANDLE_CLASS(22);
constexpr DWORD RenameReplacing = 0x1; // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
constexpr DWORD RenamePosix = 0x2; // FILE_RENAME_FLAG_POSIX_SEMANTICS

// FILE_RENAME_INFO, its first field as the flags of FileRenameInfoEx or
// FileRenameInfo's BOOLEAN, and the name after it.
bool renameByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, DWORD flags, const std::wstring &to)
{
    struct Rename
    {
        DWORD flags;
        HANDLE root;
        DWORD length;
        WCHAR name[1];
    };
    const std::wstring name = ntPath(to);
    std::vector<char> buffer(sizeof(Rename) + name.size() * sizeof(WCHAR), '\0');
    auto *rename = reinterpret_cast<Rename *>(buffer.data());
    rename->flags = flags;
    rename->root = nullptr;
    rename->length = DWORD(name.size() * sizeof(WCHAR));
    std::copy(name.begin(), name.end(), rename->name);
    return SetFileInformationByHandle(file, kind, rename, DWORD(buffer.size())) != FALSE;
}

enum class MovedBack {
    // The moved-aside log has its name again.
    Yes,
    // Nothing moved: the name keeps the file the replace put there.
    No,
    // The new file went back to its own name and the moved-aside log could
    // not take the log's (another program made a log there meanwhile):
    // both stay aside, as a start finds them after a replace cut off inside.
    LeftAside,
};

// Puts the moved-aside log back under the log's name, over the file the
// replace put there, only while that file is held against writers and still
// exactly as the replace left it: nothing another program wrote is lost.
MovedBack moveBack(const FoundLog &log, const std::wstring &backupPath, const std::wstring &newPath,
                   const FileIdentity &putThere)
{
    const Handle held
        = WindowsFile::openRetrying(log.nameInFolder, GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE);
    FileIdentity now;
    if (!held.isOpen() || !identify(held.get(), now) || !putThere.unchanged(now))
        return MovedBack::No;

    // In one step where the volume renames over a file that is open
    // (NTFS since Windows 10): the name is never without the log.
    const Handle movedAside = WindowsFile::openRetrying(backupPath, DELETE | SYNCHRONIZE,
                                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (!movedAside.isOpen())
        return MovedBack::No;
    if (WindowsFile::retryWhileBusy([&] {
            return renameByHandle(movedAside.get(), RenameInfoEx, RenameReplacing | RenamePosix, log.nameInFolder);
        })) {
        return MovedBack::Yes;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED && error != ERROR_INVALID_FUNCTION
        && error != ERROR_CALL_NOT_IMPLEMENTED) {
        return MovedBack::No;
    }
    // Elsewhere no rename goes over an open file. The new file goes back to
    // its name before the replace, through the handle that holds it, and the
    // old log to its own, which only another program making a log just then
    // can have taken.
    if (!renameByHandle(held.get(), FileRenameInfo, FALSE, newPath))
        return MovedBack::No;
    const bool back = MoveFileExW(backupPath.c_str(), log.nameInFolder.c_str(), MOVEFILE_WRITE_THROUGH) != FALSE;
    // This repair's bytes alone, which the log's old ones make needless.
    WindowsFile::markForDeletion(held.get(), true);
    return back ? MovedBack::Yes : MovedBack::LeftAside;
}

LogFiles::Replaced WindowsLog::replaceByNewFile(const QByteArray &block, const CopyProgress &progress, QString &told)
{
    const auto cleanUp = qScopeGuard([&] { discardNewFile(newFile); });
    const qint64 total = block.size() + log.identity.size;
    // A new file needs room for the whole log beside it; in place only the
    // block's, its copy going to the state folder, maybe on another disk.
    const qint64 room = VolumeAnswers::current().freeBytes(WindowsFile::win32Path(log.folder) + L"\\");
    if (room >= 0 && room < total)
        return LogFiles::Replaced::LogUntouched;
    qint64 copied = 0;
    try {
        if (!WindowsFile::writeAllAt(newFile.file.get(), block.constData(), block.size(), 0))
            throw FileErrors::writeError();
        copied = copyToEnd(log.file.get(), 0, newFile.file.get(), block.size(),
                           progressFrom(block.size(), total, progress));
    } catch (const RepairError &) {
        // The disk filled while the new file grew: it goes, and its room too.
        if (const DWORD error = GetLastError(); error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL)
            return LogFiles::Replaced::LogUntouched;
        throw;
    }
    carryBasicInformation(log.file.get(), newFile.file.get());
    if (!WindowsFile::flush(newFile.file.get()))
        throw FileErrors::writeError();
    ::checkUnchanged(log, copied);

    const QString backup = QDir(log.folder).filePath(shortName(u".old"_s));
    const std::wstring backupPath = WindowsFile::win32Path(backup);
    if (!newFile.note || !newFile.note->nameReplace(log.canonicalPath, backup, block)) {
        newFile.note.reset();
        throw FileErrors::cannotCreate(newFile.stateFolder);
    }
    // What stays where the old log cannot take its name back: the log under
    // the backup name, the repaired log under its own or aside, and the note,
    // which a start acts on.
    const auto keptAside = [&](const QString &error) {
        newFile.note->keep();
        return FileErrors::oldBytesKeptAt(error, backup);
    };
    if (newFile.marked && !WindowsFile::markForDeletion(newFile.file.get(), false))
        throw FileErrors::cannotCreate(log.shownPath);
    newFile.marked = false;
    // What the replace puts under the log's name: a move back goes only over
    // that file, as it is now.
    FileIdentity putThere;
    if (!identify(newFile.file.get(), putThere))
        throw FileErrors::readError();
    // ReplaceFileW opens the new file itself, by its name.
    newFile.file = Handle();
    const std::wstring newPath = WindowsFile::win32Path(newFile.path);
    if (const DWORD error = replaceWithNewFile(log, newPath, backupPath); error != ERROR_SUCCESS) {
        if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
            // The log was moved aside and the new file not moved in: the log
            // goes back to its name, where nothing has taken it.
            if (!MoveFileExW(backupPath.c_str(), log.nameInFolder.c_str(), MOVEFILE_WRITE_THROUGH))
                throw keptAside(FileErrors::cannotCreate(log.shownPath).text());
            throw FileErrors::cannotCreate(log.shownPath);
        }
        // The new file cannot take the log's place with all the log has (its
        // security, streams or attributes), or the share refuses what the
        // replace asks: in place instead, where the log is as it was read.
        if (log.identity.unchanged(identityAtPath(log.path)))
            return LogFiles::Replaced::LogUntouched;
        throw FileErrors::readError();
    }
    newFile.path.clear();
    log.file = Handle();
    // The old log, now under the backup name, must be the file that was read:
    // where the log had to be let go for the replace, another program may have
    // written it or saved another in its place meanwhile. That one goes back,
    // unless what the replace put there is already written in turn: then the
    // repaired log stays, and the user is told where the other one is.
    if (!log.identity.unchanged(identityAtPath(backupPath))) {
        if (moveBack(log, backupPath, newPath, putThere) != MovedBack::Yes)
            throw keptAside(FileErrors::readError().text());
        throw FileErrors::readError();
    }
    // The name change reaches the disk before the old log goes: on a FAT
    // stick with write caching a power cut could otherwise leave neither. Where
    // it cannot be made durable the old log goes back; the note stays, so that
    // a start settles whatever a power cut leaves.
    if (!flushName(log.path)) {
        newFile.note->keep();
        switch (moveBack(log, backupPath, newPath, putThere)) {
        case MovedBack::Yes:
            throw FileErrors::writeError();
        case MovedBack::LeftAside:
            throw keptAside(FileErrors::writeError().text());
        case MovedBack::No:
            break;
        }
        // Neither flushed nor moved back (a sync client holds the new log,
        // or it is written already): the repaired log keeps the name, and the
        // user is told that the disk did not confirm it. The note stays, and a
        // start removes the old log once it finds the repaired one at the name.
        told = FileErrors::notKnownOnDisk(QString::fromStdWString(backupPath));
    } else {
        // Its blocks are freed with it.
        if (!WindowsFile::retryWhileBusy([&] { return DeleteFileW(backupPath.c_str()) != FALSE; }))
            newFile.note->keep();
        newFile.note.reset();
    }
    if (progress)
        progress(block.size() + copied, block.size() + copied);
    return LogFiles::Replaced::Yes;
}

} // namespace

std::unique_ptr<LogFiles::Log> LogFiles::openLog(const QString &path, const Turn &turn)
{
    auto opened = std::make_unique<WindowsLog>();
    opened->log = ::openLog(path, turn);
    return opened;
}

LogFiles::Allocated LogFiles::allocate(BackupFiles::Native, qint64, qint64)
{
    return Allocated::Unsupported;
}
