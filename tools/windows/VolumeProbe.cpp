/*
 * Learns how a volume behaves by making real file calls in a folder of its own on it and noting
 * each answer. probeVolume hands its options to a Probe, whose run makes the folder, goes through
 * the steps in order and then removes what they made. The steps share the report they fill and the
 * folder they work in, and use file names of their own, so that one that gives up early leaves the
 * next unharmed. A question that could not be put is noted as not asked, with the reason, and so
 * stays apart from a call that failed.
 */
#include "VolumeProbe.h"

#include "FileIdentity.h"
#include "VolumeAnswers.h"
#include "WindowsFile.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

#include <winioctl.h>

using namespace Qt::StringLiterals;
using WindowsFile::Handle;

namespace {

// Told apart by their bytes after a replace; of other sizes, so that a
// half-done copy is neither.
const QByteArray OldLogBytes = "old log\r\n";
// 25 bytes against the old log's 9, and both well under the 256 that holds() reads.
const QByteArray NewFileBytes = "new log, with its block\r\n";

// Lets any other handle read, write, rename or delete the file meanwhile, so that a look at a file
// does not itself make another call fail. It does not lift what an earlier handle refuses: opening
// for writing still fails while a reader shares only reading.
constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Last-write times given to the old log and the new file before a replace,
// far from now, so that the result's tells whose it kept.
FILETIME dayOf(WORD year, WORD month, WORD day)
{
    // Midnight UTC, as the time fields stay zero: there is no fraction for a file system with
    // coarse stamps, such as FAT with its two seconds, to round off. The day of the week is
    // ignored by the conversion.
    SYSTEMTIME time{};
    time.wYear = year;
    time.wMonth = month;
    time.wDay = day;
    FILETIME file{};
    SystemTimeToFileTime(&time, &file);
    return file;
}

// An exact match, both halves of the 64-bit time; it serves because the times compared are whole
// midnights from dayOf.
bool sameTime(const FILETIME &a, const FILETIME &b)
{
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// The reason given for a question that had no file to be asked with. Takes the code as an
// argument, so that the caller reads GetLastError right after the call that failed.
QString couldNotMake(DWORD error)
{
    return u"its file could not be made: %1"_s.arg(errorText(error));
}

// CREATE_NEW fails where the name is taken, so a file here holds exactly `bytes` and nothing from
// before. The handle is closed on return, which leaves callers free to open the file with whatever
// sharing they want to try.
CallAnswer makeFile(const std::wstring &path, const QByteArray &bytes)
{
    const Handle file(
        CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.isOpen())
        return CallAnswer::failed(GetLastError());
    return CallAnswer::from(WindowsFile::writeAll(file.get(), bytes.constData(), bytes.size()));
}

// A volume that does not take a flush may say so without an error code.
CallAnswer flushed(HANDLE file)
{
    // Clears what an earlier call left, which would otherwise be told as this flush's error.
    SetLastError(ERROR_SUCCESS);
    return CallAnswer::from(VolumeAnswers::current().flush(file));
}

// Changes the last-write time alone: the null arguments leave creation and access times as they
// are. False where the file could not be opened or the time not set; the caller then says nothing
// about whose time was kept.
bool setLastWrite(const std::wstring &path, const FILETIME &time)
{
    const Handle file(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, ShareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    return file.isOpen() && SetFileTime(file.get(), nullptr, nullptr, &time);
}

// Tells the files apart by their whole content. Only a name that is not found counts as Nothing; a
// file that exists but cannot be opened or read comes out as OtherBytes, as does a partial one,
// such as 12 of the new file's 25 bytes.
Holds holds(const std::wstring &path)
{
    const Handle file(
        CreateFileW(path.c_str(), GENERIC_READ, ShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.isOpen())
        return GetLastError() == ERROR_FILE_NOT_FOUND ? Holds::Nothing : Holds::OtherBytes;
    // Longer than either content, so that a file with extra bytes after a known beginning is read
    // past that beginning and does not match.
    QByteArray bytes(256, '\0');
    const qint64 got = WindowsFile::readUpTo(file.get(), bytes.data(), bytes.size());
    // A failed read gives a negative count: the buffer is then emptied, and matches neither
    // content.
    bytes.truncate(got < 0 ? 0 : got);
    if (bytes == OldLogBytes)
        return Holds::OldLog;
    if (bytes == NewFileBytes)
        return Holds::NewFile;
    return Holds::OtherBytes;
}

// FSCTL_CREATE_OR_GET_OBJECT_ID where `create`, else FSCTL_GET_OBJECT_ID.
CallAnswer objectIdOf(const std::wstring &path, bool create, QByteArray &id)
{
    // Either call gives the ID back, but only the creating one gives the file an ID it lacks. `id`
    // is written on success alone, so a caller must look at the answer first.
    const Handle file(CreateFileW(path.c_str(), create ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ, ShareAll,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.isOpen())
        return CallAnswer::failed(GetLastError());
    FILE_OBJECTID_BUFFER buffer{};
    DWORD returned = 0;
    if (!DeviceIoControl(file.get(), create ? FSCTL_CREATE_OR_GET_OBJECT_ID : FSCTL_GET_OBJECT_ID, nullptr, 0,
                         &buffer, sizeof(buffer), &returned, nullptr)) {
        // The error is read before `file` is closed at the end of the scope, as closing may change
        // it.
        return CallAnswer::failed(GetLastError());
    }
    // The 16 bytes of the ID itself; the buffer's other fields are left out, so that comparing two
    // results compares nothing but IDs.
    id = QByteArray(reinterpret_cast<const char *>(buffer.ObjectId), sizeof(buffer.ObjectId));
    return CallAnswer::succeeded();
}

// Gives, for example, "Windows 10.0.19045", or plain "Windows" where the version cannot be had.
QString systemText()
{
    QString text = u"Windows"_s;
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll)
        return text;
    // GetVersionExW tells a program without a manifest that it runs on 8.
    using GetVersion = LONG(WINAPI *)(OSVERSIONINFOW *);
    // Looked up at run time, so the program needs no import library for it. The step through void
    // (*)() keeps compilers from warning about a cast between unlike function types.
    if (const auto get = reinterpret_cast<GetVersion>(
            reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "RtlGetVersion")))) {
        OSVERSIONINFOW version{};
        // The size must be set before the call: it tells the system which form of the structure it
        // is given.
        version.dwOSVersionInfoSize = sizeof(version);
        // Zero is STATUS_SUCCESS; this call returns an NTSTATUS, not a BOOL.
        if (get(&version) == 0) {
            text += u" %1.%2.%3"_s.arg(version.dwMajorVersion).arg(version.dwMinorVersion).arg(version.dwBuildNumber);
        }
    }
    return text;
}

// Wine's ntdll alone exports wine_get_version: its answers are Linux's file
// systems', not Windows'.
QString wineVersion()
{
    // The export is looked for by name and is absent on Windows, where the result is an empty
    // string.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    using WineVersion = const char *(*)();
    const auto wine = ntdll ? reinterpret_cast<WineVersion>(
                                  reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "wine_get_version")))
                            : nullptr;
    return wine ? QString::fromLatin1(wine()) : QString();
}

// The probe's own folder, and everything in it, gone once it is done with,
// however it ends.
class WorkFolder
{
public:
    // Only keeps the path; nothing is on the disk until make() succeeds.
    explicit WorkFolder(const QString &path)
        : m_path(path)
    {
    }
    ~WorkFolder()
    {
        // For a way out that did not reach removeAll. After a call to it, trying again would only
        // repeat the wait for a folder that could not be removed.
        if (!m_removalAsked)
            removeAll();
    }
    WorkFolder(const WorkFolder &) = delete;
    WorkFolder &operator=(const WorkFolder &) = delete;

    CallAnswer make()
    {
        // Set only if this call created the folder. One that was there already makes
        // CreateDirectoryW fail, and m_made stays false, which keeps removeAll away from it.
        m_made = CreateDirectoryW(WindowsFile::win32Path(m_path).c_str(), nullptr) != FALSE;
        return CallAnswer::from(m_made);
    }

    QString path() const { return m_path; }
    std::wstring folder() const { return WindowsFile::win32Path(m_path); }
    std::wstring file(const QString &name) const { return WindowsFile::win32Path(QDir(m_path).filePath(name)); }

    // What stays, by full path: files another program still holds, and then
    // the folder itself.
    QStringList removeAll()
    {
        // Set before anything is tried, so that the destructor does not start over, whatever comes
        // of this.
        m_removalAsked = true;
        // Guards another's files: where the folder was not made here, nothing in it is listed or
        // deleted.
        if (!m_made)
            return {};
        QStringList left;
        // The names are gathered in full before the first deletion, so that the listing is not
        // disturbed by files going away under it.
        for (const QString &name : names()) {
            const std::wstring path = file(name);
            // A file that is gone by now is as good as deleted, and is not told as left.
            if (!WindowsFile::retryWhileBusy([&] { return DeleteFileW(path.c_str()) != FALSE; })
                && GetLastError() != ERROR_FILE_NOT_FOUND) {
                left.append(QDir::toNativeSeparators(QDir(m_path).filePath(name)));
            }
        }
        // A file deleted while an antivirus or indexer still holds it stays
        // in the folder until that one lets go.
        bool removed = false;
        // Tries at 0, 50, 100 and so on up to 2000 ms, 41 times in all, with a sleep after each
        // failure: about two seconds at worst. A file that stayed keeps the folder from being
        // empty, so that both are then listed, the folder last.
        for (DWORD waited = 0; !removed && waited <= 2000; waited += 50) {
            removed = RemoveDirectoryW(folder().c_str()) != FALSE || GetLastError() == ERROR_FILE_NOT_FOUND;
            if (!removed)
                Sleep(50);
        }
        if (!removed)
            left.append(QDir::toNativeSeparators(m_path));
        // Stays true while the folder does, so the flag still says whether there is something of
        // the probe's on the disk.
        m_made = !removed;
        return left;
    }

private:
    // Lists one level only, which is enough as the steps make no folders. Where the search cannot
    // start the list is empty, and removing the folder then shows whether anything was in it.
    QStringList names() const
    {
        QStringList found;
        WIN32_FIND_DATAW entry{};
        const HANDLE search = FindFirstFileExW((folder() + L"\\*").c_str(), FindExInfoBasic, &entry,
                                               FindExSearchNameMatch, nullptr, 0);
        if (search == INVALID_HANDLE_VALUE)
            return found;
        // The first entry came with the search handle itself, so it is taken before the next is
        // asked for.
        do {
            const QString name = QString::fromWCharArray(entry.cFileName);
            // The folder's entries for itself and its parent, which must not reach DeleteFileW or
            // the list of what stays.
            if (name != u"."_s && name != u".."_s)
                found.append(name);
        } while (FindNextFileW(search, &entry));
        FindClose(search);
        return found;
    }

    QString m_path;
    // True from a successful make() until the folder is removed.
    bool m_made = false;
    // Once asked, what stays is told in the report and not tried again.
    bool m_removalAsked = false;
};

class Probe
{
public:
    explicit Probe(const ProbeOptions &options)
        : m_options(options)
    {
    }

    // Returns a report on every path. What was not reached keeps its initial value, so a reader of
    // the report has to look at workFolderMade and stopped first.
    VolumeReport run()
    {
        m_report.system = systemText();
        m_report.wine = wineVersion();
        const QString given = m_options.folder.isEmpty() ? QDir::currentPath() : m_options.folder;
        m_report.folder = QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(given).absoluteFilePath()));
        // Asked before there is a work folder, so this one must not use m_work.
        if (!m_options.placeholder.isEmpty())
            askPlaceholder();

        // A random suffix that names no file already there: the probe's files
        // are never another's.
        QString name = m_options.workFolderName;
        std::unique_ptr<WorkFolder> work;
        // A name given in the options is tried once. A random one is drawn again, up to ten times,
        // only where it was taken: any other error, such as a denied access, would meet the next
        // name as well.
        for (int attempt = 0; attempt < 10; ++attempt) {
            // Eight hexadecimal digits, filled with zeros: 0x1a2b gives zeved-probe-00001a2b.
            if (m_options.workFolderName.isEmpty())
                name = u"zeved-probe-%1"_s.arg(QRandomGenerator::system()->generate(), 8, 16, QChar(u'0'));
            // Replaces the WorkFolder of the last attempt, whose destructor deletes nothing, as
            // its folder was not made.
            work = std::make_unique<WorkFolder>(QDir(m_report.folder).filePath(name));
            m_report.workFolderMade = work->make();
            if (m_report.workFolderMade.ok() || !m_options.workFolderName.isEmpty()
                || !m_report.workFolderMade.failedWith(ERROR_ALREADY_EXISTS)) {
                break;
            }
        }
        m_report.workFolder = QDir::toNativeSeparators(work->path());
        if (!m_report.workFolderMade.ok())
            return m_report;
        // Borrowed: `work` keeps ownership and outlives the steps, which reach the folder through
        // this pointer.
        m_work = work.get();

        const std::initializer_list<void (Probe::*)()> steps = {
            &Probe::askVolume, &Probe::askIds,    &Probe::askFlushes,
            &Probe::askReplace, &Probe::askReader, &Probe::askRepairsOwnCalls,
        };
        for (const auto step : steps) {
            // Looked at between steps, so that one under way is finished. Stopping leaves the loop
            // but not the function: the folder is still cleaned up below.
            if (m_options.stopRequested && m_options.stopRequested()) {
                m_report.stopped = true;
                break;
            }
            (this->*step)();
        }
        // Called here rather than left to the destructor, which has nowhere to tell what stayed.
        m_report.leftBehind = work->removeAll();
        return m_report;
    }

private:
    std::wstring file(const QString &name) const { return m_work->file(name); }

    void askPlaceholder()
    {
        m_report.placeholder = QDir::toNativeSeparators(QFileInfo(m_options.placeholder).absoluteFilePath());
        // The reparse point itself: a cloud file is not fetched, and with
        // read-attributes access alone nothing of it changes.
        const Handle file(CreateFileW(WindowsFile::win32Path(m_options.placeholder).c_str(), FILE_READ_ATTRIBUTES,
                                      ShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        // Backup semantics let the placeholder be a folder as well as a file.
        m_report.placeholderOpen = CallAnswer::from(file.isOpen());
        if (!file.isOpen())
            return;
        m_report.placeholderTag = VolumeAnswers::current().reparseTag(file.get());
        // The attributes are asked for apart from the tag; if this call fails they stay unset,
        // while the other answers still stand.
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof(tag)))
            m_report.placeholderAttributes = tag.FileAttributes;
        m_report.placeholderFileSystem = VolumeAnswers::current().fileSystemName(file.get());
    }

    void askVolume()
    {
        // Asked through the work folder, so that the answers are for the volume that takes the
        // probe's files. A folder can be opened this way only with backup semantics.
        const Handle folder(CreateFileW(m_work->folder().c_str(), FILE_READ_ATTRIBUTES, ShareAll, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (folder.isOpen()) {
            m_report.fileSystem = VolumeAnswers::current().fileSystemName(folder.get());
            DWORD flags = 0;
            if (GetVolumeInformationByHandleW(folder.get(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0))
                m_report.flags = flags;
        }
        wchar_t root[MAX_PATH + 1] = {};
        const std::wstring path = QDir::toNativeSeparators(m_report.folder).toStdWString();
        if (GetVolumePathNameW(path.c_str(), root, MAX_PATH + 1))
            m_report.driveType = GetDriveTypeW(root);
    }

    void askIds()
    {
        // A name that fits one FAT folder entry, renamed to one that needs
        // several: the entry moves, and with it a FAT file's ID.
        const std::wstring named = file(u"id.tmp"_s);
        const std::wstring renamed = file(u"id, renamed to a longer name.tmp"_s);
        if (const CallAnswer made = makeFile(named, OldLogBytes); !made.ok()) {
            // All three questions need this file, so all get the same reason.
            m_report.id64Call = m_report.id128Call = m_report.rename = CallAnswer::notAsked(couldNotMake(made.error));
            return;
        }
        // Declared outside the block, as it is compared after the handle is closed. The rename is
        // then made with no handle of the probe's on the file, and the ID found afterwards comes
        // from a fresh look by name.
        FileIdentity was;
        {
            const Handle opened(CreateFileW(named.c_str(), FILE_READ_ATTRIBUTES, ShareAll, nullptr, OPEN_EXISTING,
                                            FILE_FLAG_BACKUP_SEMANTICS, nullptr));
            if (!opened.isOpen()) {
                m_report.id64Call = m_report.id128Call = m_report.rename = CallAnswer::failed(GetLastError());
                return;
            }
            BY_HANDLE_FILE_INFORMATION info{};
            m_report.id64Call = CallAnswer::from(GetFileInformationByHandle(opened.get(), &info));
            // Two 32-bit halves make one ID: high 1 and low 2 give 0x100000002. It is kept only on
            // success, so that zeros from an untouched structure are not taken for an ID.
            if (m_report.id64Call.ok())
                m_report.id64 = (quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
            FILE_ID_INFO id{};
            // Asked separately from the 64-bit ID, as a volume may answer one call and refuse the
            // other.
            m_report.id128Call = CallAnswer::from(GetFileInformationByHandleEx(opened.get(), FileIdInfo, &id, sizeof(id)));
            if (m_report.id128Call.ok())
                m_report.id128 = QByteArray(reinterpret_cast<const char *>(id.FileId.Identifier), sizeof(id.FileId));
            // The result is not looked at here: hasId() below tells whether there is anything to
            // compare.
            identify(opened.get(), was);
            m_report.repairSeesIds = was.hasId();
            m_report.repairTrustsIds = idsHoldAcrossRename(opened.get(), was);
        }
        m_report.rename = CallAnswer::from(MoveFileExW(named.c_str(), renamed.c_str(), 0));
        // With no ID from before, or no new name, idSurvivesRename stays unset, which is not the
        // same as an ID that changed.
        if (!m_report.rename.ok() || !was.hasId())
            return;
        // By the new name, as the repair looks for a log moved aside.
        const FileIdentity now = identityAtPath(renamed);
        if (now.exists())
            m_report.idSurvivesRename = was.sameFile(now);
    }

    void askFlushes()
    {
        {
            // Written to first, so that the flush has something to put on the disk.
            // FlushFileBuffers needs a handle with write access, hence GENERIC_WRITE here and for
            // the folder below.
            const Handle written(CreateFileW(file(u"flush.tmp"_s).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!written.isOpen())
                m_report.fileFlush = CallAnswer::notAsked(couldNotMake(GetLastError()));
            else if (!WindowsFile::writeAll(written.get(), OldLogBytes.constData(), OldLogBytes.size()))
                m_report.fileFlush = CallAnswer::notAsked(u"its bytes could not be written: %1"_s.arg(errorText(GetLastError())));
            else
                m_report.fileFlush = flushed(written.get());
        }
        const Handle folder(CreateFileW(m_work->folder().c_str(), GENERIC_WRITE, ShareAll, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        // Opening and flushing are told apart, since a volume may refuse a folder handle with
        // write access or grant it and then refuse the flush.
        m_report.folderOpen = CallAnswer::from(folder.isOpen());
        m_report.folderFlush = folder.isOpen() ? flushed(folder.get())
                                               : CallAnswer::notAsked(u"the folder could not be opened for writing"_s);
    }

    // The same replace under four conditions, with the plain one to compare the others to.
    // Renaming or deleting an open file needs the other handle to share deletion, and the two held
    // cases differ in just that flag. The text passed names the files as well, so each case starts
    // with fresh ones.
    void askReplace()
    {
        m_report.replacePlain = replaceOnce(u"plain"_s, std::nullopt, false);
        m_report.replaceHeldSharingRead = replaceOnce(u"held sharing reading"_s, FILE_SHARE_READ, false);
        m_report.replaceHeldSharingReadDelete =
            replaceOnce(u"held sharing reading and deletion"_s, FILE_SHARE_READ | FILE_SHARE_DELETE, false);
        m_report.replaceWithObjectId = replaceOnce(u"object ID"_s, std::nullopt, true);
    }

    // A log and a new file, the new file put in the log's place as the repair
    // puts it, with another handle on the log meanwhile where `heldSharing`.
    ReplaceAnswer replaceOnce(const QString &name, std::optional<DWORD> heldSharing, bool withObjectId)
    {
        ReplaceAnswer answer;
        const std::wstring log = file(name + u".nylg"_s);
        const std::wstring newFile = file(name + u".tmp"_s);
        const std::wstring backup = file(name + u".old"_s);
        // The log gets the 9 bytes and the new file the 25. The backup's name is left free for the
        // replace to fill.
        for (const auto &[path, bytes] : {std::pair(log, OldLogBytes), std::pair(newFile, NewFileBytes)}) {
            if (const CallAnswer made = makeFile(path, bytes); !made.ok()) {
                answer.call = CallAnswer::notAsked(couldNotMake(made.error));
                return answer;
            }
        }
        QByteArray objectId;
        if (withObjectId) {
            // Given to the log before the replace, to be looked for under the same name after it.
            m_report.objectId = objectIdOf(log, true, objectId);
            if (!m_report.objectId.ok()) {
                answer.call = CallAnswer::notAsked(u"the volume gives the log no object ID"_s);
                // Nothing has touched the log yet, so its content is known without reading it.
                answer.name = Holds::OldLog;
                return answer;
            }
        }
        // After the object ID, which may itself count as a write.
        const FILETIME oldLogWritten = dayOf(2001, 1, 1);
        const FILETIME newFileWritten = dayOf(2002, 2, 2);
        // Both must be set, or a match after the replace would prove nothing; lastWrite is then
        // left unset.
        const bool timesSet = setLastWrite(log, oldLogWritten) && setLastWrite(newFile, newFileWritten);
        // Cleared, as a backup program leaves a log it has saved: whether the
        // result is set tells whether it would be saved again.
        const bool archiveCleared = SetFileAttributesW(log.c_str(), FILE_ATTRIBUTE_NORMAL)
            && !(GetFileAttributesW(log.c_str()) & FILE_ATTRIBUTE_ARCHIVE);
        {
            // Declared outside the condition so that it stays open through the replace. It closes
            // with the block, before holds() looks at the results.
            Handle holder;
            if (heldSharing) {
                holder = Handle(CreateFileW(log.c_str(), GENERIC_READ, *heldSharing, nullptr, OPEN_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
                if (!holder.isOpen()) {
                    answer.call = CallAnswer::notAsked(u"the other handle could not be opened: %1"_s
                                                           .arg(errorText(GetLastError())));
                    answer.name = holds(log);
                    return answer;
                }
            }
            // With nobody else holding the log, a busy error is an antivirus
            // or indexer looking at the files just written: retried as the
            // repair retries it. With another handle it would only wait.
            DWORD error = ERROR_SUCCESS;
            // Counts every call made, so that a replace that was busy twice and then went through
            // gives 3.
            answer.tries = 0;
            const auto replace = [&] {
                ++answer.tries;
                error = VolumeAnswers::current().replaceFile(log, newFile, backup);
                // replaceFile returns its code, so it is also put where a Windows call leaves it:
                // retryWhileBusy gets a plain false, as from the DeleteFileW in removeAll, and the
                // reason must be in the last error.
                SetLastError(error);
                return error == ERROR_SUCCESS;
            };
            if (heldSharing)
                replace();
            else
                WindowsFile::retryWhileBusy(replace);
            // Uses the code kept from the last try, not GetLastError, which other calls may have
            // changed since.
            answer.call = error == ERROR_SUCCESS ? CallAnswer::succeeded() : CallAnswer::failed(error);
        }
        // Read whether or not the call succeeded, as a failed replace can leave things halfway. A
        // full one gives NewFile and OldLog, one that changed nothing OldLog and Nothing, and one
        // that moved the log aside and stopped there Nothing and OldLog.
        answer.name = holds(log);
        answer.backup = holds(backup);
        if (!answer.call.ok())
            return answer;
        WIN32_FILE_ATTRIBUTE_DATA result{};
        if (GetFileAttributesExW(log.c_str(), GetFileExInfoStandard, &result)) {
            if (timesSet) {
                // With both times set, 1 January 2001 means the log's own time was kept and 2
                // February 2002 that the new file brought its own. Anything else, such as the time
                // of the replace, is Neither.
                answer.lastWrite = sameTime(result.ftLastWriteTime, oldLogWritten) ? LastWriteFrom::OldLog
                    : sameTime(result.ftLastWriteTime, newFileWritten)             ? LastWriteFrom::NewFile
                                                                                   : LastWriteFrom::Neither;
            }
            // Told only if the attribute was seen cleared beforehand; otherwise finding it set
            // would say nothing about the replace.
            if (archiveCleared)
                answer.archive = (result.dwFileAttributes & FILE_ATTRIBUTE_ARCHIVE) != 0;
        }
        if (withObjectId) {
            QByteArray now;
            // Asked without creating, as the creating call would give the file an ID that it did
            // not have after the replace. A lookup that fails counts as not kept.
            answer.objectIdKept = objectIdOf(log, false, now).ok() && now == objectId;
        }
        return answer;
    }

    void askReader()
    {
        const std::wstring log = file(u"held.nylg"_s);
        const std::wstring other = file(u"other.tmp"_s);
        if (const CallAnswer made = makeFile(log, OldLogBytes); !made.ok()) {
            m_report.openForWriting = m_report.openForWritingWhileRead = m_report.moveOver =
                m_report.moveOverWhileRead = CallAnswer::notAsked(couldNotMake(made.error));
            return;
        }
        // As the repair flushes a log's new name: a handle of its own, by name.
        const auto flushByName = [&](CallAnswer &opening, CallAnswer &flush) {
            const Handle writer(
                CreateFileW(log.c_str(), GENERIC_WRITE, ShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            opening = CallAnswer::from(writer.isOpen());
            flush = writer.isOpen() ? flushed(writer.get()) : CallAnswer::notAsked(u"not opened"_s);
        };
        const auto moveOver = [&] {
            // A move that succeeded has used up the other file, and one that failed has left it in
            // place. It is made only when missing, as makeFile fails on a name that exists.
            if (GetFileAttributesW(other.c_str()) == INVALID_FILE_ATTRIBUTES) {
                if (const CallAnswer made = makeFile(other, NewFileBytes); !made.ok())
                    return CallAnswer::notAsked(couldNotMake(made.error));
            }
            // Write-through keeps the call from returning before the move has reached the disk.
            return CallAnswer::from(
                MoveFileExW(other.c_str(), log.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
        };
        // Without a reader first: a failure with one is then the reader's doing.
        flushByName(m_report.openForWriting, m_report.flushByName);
        {
            // Shares reading only, so it refuses writers and deletion for as long as it is open,
            // as a program that merely shows the log might.
            const Handle reader(
                CreateFileW(log.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!reader.isOpen()) {
                m_report.openForWritingWhileRead = m_report.moveOverWhileRead =
                    CallAnswer::notAsked(u"the reader could not open the log: %1"_s.arg(errorText(GetLastError())));
            } else {
                flushByName(m_report.openForWritingWhileRead, m_report.flushByNameWhileRead);
                // Made with the reader still open. If it goes through, the log's name now holds
                // the new file, which the last move simply replaces again.
                m_report.moveOverWhileRead = moveOver();
            }
        }
        // The reader is closed by now, so this is the move to compare the one above with.
        m_report.moveOver = moveOver();
    }

    // What the replace relies on most, with the handles the repair opens
    // and the calls it makes (LogFiles.cpp, BackupFiles.cpp): a volume that
    // answers otherwise has every replace moved back, or a new file gone.
    void askRepairsOwnCalls()
    {
        const std::wstring log = file(u"as repaired.nylg"_s);
        const std::wstring newFile = file(u"as repaired.tmp"_s);
        const std::wstring backup = file(u"as repaired.old"_s);
        if (const CallAnswer made = makeFile(log, OldLogBytes); !made.ok()) {
            // Without a log none of the questions that follow are tried, and each of these carries
            // the reason.
            m_report.replaceAsRepair.call = m_report.markSet = m_report.newFileFlush = m_report.inPlaceFlush
                = m_report.copyFlush = m_report.nameFlush = CallAnswer::notAsked(couldNotMake(made.error));
            return;
        }
        {
            // Made as the repair makes its new file, marked so that it goes
            // however the repair ends, and unmarked just before the replace.
            const Handle made(CreateFileW(newFile.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE,
                                          nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
            // DELETE access is there for the mark. Sharing deletion alone keeps others from
            // reading or writing the file while it is being filled.
            if (!made.isOpen()) {
                m_report.replaceAsRepair.call = m_report.markSet = m_report.newFileFlush
                    = CallAnswer::notAsked(couldNotMake(GetLastError()));
            } else {
                // Marked before the first byte is written, so that a program that ends halfway
                // leaves no partial file behind.
                m_report.markSet = CallAnswer::from(WindowsFile::markForDeletion(made.get(), true));
                if (WindowsFile::writeAll(made.get(), NewFileBytes.constData(), NewFileBytes.size()))
                    m_report.newFileFlush = flushed(made.get());
                else
                    m_report.newFileFlush = CallAnswer::notAsked(
                        u"its bytes could not be written: %1"_s.arg(errorText(GetLastError())));
                // Has to come while the handle is open: closing it with the mark still set would
                // take the file away. Where the mark was not set there is nothing to clear, and
                // the file stays.
                m_report.markCleared = m_report.markSet.ok()
                    ? CallAnswer::from(WindowsFile::markForDeletion(made.get(), false))
                    : CallAnswer::notAsked(u"the mark could not be set"_s);
            }
        }
        // Looked for after the handle has closed, as only then does a mark take effect: this shows
        // whether clearing it really held.
        m_report.keptAfterClose = GetFileAttributesW(newFile.c_str()) != INVALID_FILE_ATTRIBUTES;
        // The replace needs the new file. Where it could not be made, the call already carries
        // that reason, and the check for an empty one keeps it from being overwritten.
        if (*m_report.keptAfterClose)
            askReplaceAsRepair(log, newFile, backup);
        else if (m_report.replaceAsRepair.call.state == CallAnswer::State::NotAsked
                 && m_report.replaceAsRepair.call.why.isEmpty())
            m_report.replaceAsRepair.call = CallAnswer::notAsked(u"the new file went with its handle"_s);

        // The handles of a rewrite in place and of its copy in the state folder.
        const std::wstring inPlace = file(u"in place.nylg"_s);
        // Independent of the replace above, so it is asked however that went.
        if (const CallAnswer made = makeFile(inPlace, OldLogBytes); !made.ok()) {
            m_report.inPlaceFlush = CallAnswer::notAsked(couldNotMake(made.error));
        } else {
            const Handle rewritten(CreateFileW(inPlace.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            // Written from offset 0, the 25 new bytes cover the 9 old ones entirely, and the file
            // grows without being truncated first.
            m_report.inPlaceFlush = !rewritten.isOpen() ? CallAnswer::notAsked(
                                        u"not opened: %1"_s.arg(errorText(GetLastError())))
                : WindowsFile::writeAllAt(rewritten.get(), NewFileBytes.constData(), NewFileBytes.size(), 0)
                ? flushed(rewritten.get())
                : CallAnswer::notAsked(u"its bytes could not be written: %1"_s.arg(errorText(GetLastError())));
        }
        {
            // Shares nothing: no other handle can be opened on the copy for reading, writing or
            // deletion while it is written and flushed.
            const Handle copy(CreateFileW(file(u"copy.nylg"_s).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
            m_report.copyFlush = !copy.isOpen() ? CallAnswer::notAsked(couldNotMake(GetLastError()))
                : WindowsFile::writeAll(copy.get(), OldLogBytes.constData(), OldLogBytes.size())
                ? flushed(copy.get())
                : CallAnswer::notAsked(u"its bytes could not be written: %1"_s.arg(errorText(GetLastError())));
        }
    }

    // Tries the replace first with the log held open, and again without the handle if the system
    // refuses. Then it checks that the backup is the old log itself, moved and not rewritten, and
    // flushes the new one. Expects both the log and the new file to exist.
    void askReplaceAsRepair(const std::wstring &log, const std::wstring &newFile, const std::wstring &backup)
    {
        ReplaceAnswer &answer = m_report.replaceAsRepair;
        FileIdentity before;
        DWORD error = ERROR_SUCCESS;
        {
            const Handle held(CreateFileW(log.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            // The identity is taken through the held handle, before the replace, and is what the
            // backup is compared with afterwards.
            if (!held.isOpen() || !identify(held.get(), before)) {
                answer.call = CallAnswer::notAsked(u"the log could not be held: %1"_s.arg(errorText(GetLastError())));
                return;
            }
            // One try while the log is held; the block then closes the handle, so that the tries
            // below run without it.
            ++answer.tries;
            error = VolumeAnswers::current().replaceFile(log, newFile, backup);
        }
        // Let go, as the repair lets go where the system wants it so.
        if (error != ERROR_SUCCESS && WindowsFile::isBusyError(error, WindowsFile::Denial::MayPass)) {
            // Tells that the held try was refused as busy, whatever comes of the next ones. With
            // one more refusal and then success, tries ends at 3: one held and two let go. An
            // error of another kind is not retried, and is reported as it is.
            m_report.replaceLetGo = true;
            WindowsFile::retryWhileBusy([&] {
                ++answer.tries;
                error = VolumeAnswers::current().replaceFile(log, newFile, backup);
                SetLastError(error);
                return error == ERROR_SUCCESS;
            });
        }
        answer.call = error == ERROR_SUCCESS ? CallAnswer::succeeded() : CallAnswer::failed(error);
        answer.name = holds(log);
        answer.backup = holds(backup);
        if (!answer.call.ok())
            return;
        const FileIdentity aside = identityAtPath(backup);
        if (aside.exists()) {
            // Where the volume gave no ID before, the answer stays unset, and size and last-write
            // time alone speak for the file.
            if (before.hasId())
                m_report.asideKeepsId = before.sameFile(aside);
            // A backup that was moved keeps the log's 9 bytes and its time; one copied under the
            // new name could keep the size and still differ in the others.
            m_report.asideKeepsSize = aside.size == before.size;
            m_report.asideKeepsLastWrite = aside.lastWrite == before.lastWrite;
        }
        // The log's new name, through a handle of its own, as the repair
        // makes the replace durable.
        const Handle named(
            CreateFileW(log.c_str(), GENERIC_WRITE, ShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        // Opened only after the replace, by name, so the handle is on whatever file now bears the
        // log's name.
        m_report.nameFlush = named.isOpen()
            ? flushed(named.get())
            : CallAnswer::notAsked(u"not opened: %1"_s.arg(errorText(GetLastError())));
    }

    // A reference, so the options must outlive the Probe.
    const ProbeOptions &m_options;
    VolumeReport m_report;
    // Null until run() has made the folder; file() and the steps rely on it being set.
    WorkFolder *m_work = nullptr;
};

} // namespace

// Runs to the end on the calling thread, waits included. The Probe is a temporary that lives for
// this one call, so its reference to `options` stays valid, and each call starts with an empty
// report.
VolumeReport probeVolume(const ProbeOptions &options)
{
    return Probe(options).run();
}
