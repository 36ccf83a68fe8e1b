#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

#include <windows.h>

// What one Win32 call answered, as the probe tells it.
struct CallAnswer
{
    enum class State { NotAsked, Succeeded, Failed };
    State state = State::NotAsked;
    // GetLastError() after a failure; 0 where the call failed without one.
    DWORD error = ERROR_SUCCESS;
    // Why it was not asked: a step before it failed, or the volume cannot.
    QString why;

    static CallAnswer succeeded() { return {State::Succeeded, ERROR_SUCCESS, {}}; }
    static CallAnswer failed(DWORD error) { return {State::Failed, error, {}}; }
    static CallAnswer notAsked(const QString &why) { return {State::NotAsked, ERROR_SUCCESS, why}; }
    // Succeeded where `done`, else failed with the thread's last error.
    static CallAnswer from(bool done) { return done ? succeeded() : failed(GetLastError()); }

    bool ok() const { return state == State::Succeeded; }
    bool failedWith(DWORD code) const { return state == State::Failed && error == code; }
};

// What a name holds after a replace, told by its bytes.
enum class Holds { Nothing, OldLog, NewFile, OtherBytes };

// Where the last-write time of the log that a replace left came from.
enum class LastWriteFrom { Unknown, OldLog, NewFile, Neither };

struct ReplaceAnswer
{
    // ReplaceFileW itself, and how often it was called: more than once
    // where another program held a file for a moment.
    CallAnswer call;
    int tries = 0;
    // What the log's name and the backup name hold afterwards, whatever the
    // call answered: a failure may leave the log under the backup name.
    Holds name = Holds::Nothing;
    Holds backup = Holds::Nothing;
    // After a success: the log's last write, its archive attribute (the old
    // log's was cleared) and whether the old log's object ID went with the
    // name.
    LastWriteFrom lastWrite = LastWriteFrom::Unknown;
    std::optional<bool> archive;
    std::optional<bool> objectIdKept;
};

// A maintainer's look at a volume: what it answers to the calls that the
// repair makes on Windows, each asked on files of the probe's own. Filled by
// probeVolume() (VolumeProbe.h), told as text by reportLines().
struct VolumeReport
{
    QString folder;
    QString system;
    // Wine's version where the probe runs under Wine: every answer is then
    // Wine's, from a Linux file system, not a Windows volume's.
    QString wine;

    // The probe's own folder inside the one given: where it cannot be made,
    // nothing below about the volume is asked.
    QString workFolder;
    CallAnswer workFolderMade;

    // The volume, as the repair asks (VolumeAnswers) where it asks, else as
    // the system answers.
    QString fileSystem;
    std::optional<DWORD> flags;
    UINT driveType = DRIVE_UNKNOWN;
    CallAnswer id64Call;
    quint64 id64 = 0;
    CallAnswer id128Call;
    QByteArray id128;
    // The identity the repair goes by has an ID that is not 0.
    bool repairSeesIds = false;
    // Whether the repair takes those IDs to hold across a rename here (by
    // the file system's name), and so replaces logs by a new file.
    bool repairTrustsIds = false;
    // The rename, and whether the file's ID stayed with it; unknown where
    // the volume gives no IDs.
    CallAnswer rename;
    std::optional<bool> idSurvivesRename;

    // FlushFileBuffers on a file just written through the same handle, and
    // on the probe's folder opened for writing with backup semantics.
    CallAnswer fileFlush;
    CallAnswer folderOpen;
    CallAnswer folderFlush;

    // ReplaceFileW with REPLACEFILE_WRITE_THROUGH and a backup name, as the
    // repair calls it: with nobody holding the log, with another handle on
    // it that shares only reading, one that shares reading and deletion,
    // and on a log that has an object ID.
    ReplaceAnswer replacePlain;
    ReplaceAnswer replaceHeldSharingRead;
    ReplaceAnswer replaceHeldSharingReadDelete;
    CallAnswer objectId;
    ReplaceAnswer replaceWithObjectId;

    // What a handle opened for writing by name and a flush through it, and
    // MoveFileExW of another file over the name, answer without a reader
    // and with one that shares only reading.
    CallAnswer openForWriting;
    CallAnswer flushByName;
    CallAnswer openForWritingWhileRead;
    CallAnswer flushByNameWhileRead;
    CallAnswer moveOver;
    CallAnswer moveOverWhileRead;

    // The repair's own calls, made as it makes them. ReplaceFileW with the
    // log held as the repair holds it (reading, sharing reading and
    // deletion), and let go for the call where that is refused.
    ReplaceAnswer replaceAsRepair;
    bool replaceLetGo = false;
    // The log under the backup name afterwards, against the log before it:
    // the repair moves a replace back unless all three stay the same.
    std::optional<bool> asideKeepsId;
    std::optional<bool> asideKeepsSize;
    std::optional<bool> asideKeepsLastWrite;
    // The new file's delete-on-close mark, set as it is made and cleared
    // before the replace, and whether the file outlives its handle then.
    CallAnswer markSet;
    CallAnswer markCleared;
    std::optional<bool> keptAfterClose;
    // FlushFileBuffers through each handle the repair flushes: the new file
    // (reading, writing and deletion, sharing deletion), the log rewritten
    // in place (reading and writing, sharing reading), the copy in the state
    // folder (sharing nothing) and the log's new name (writing, sharing all).
    CallAnswer newFileFlush;
    CallAnswer inPlaceFlush;
    CallAnswer copyFlush;
    CallAnswer nameFlush;

    // The file given with --placeholder, read only: its reparse tag and
    // attributes as FileAttributeTagInfo tells them.
    QString placeholder;
    CallAnswer placeholderOpen;
    DWORD placeholderTag = 0;
    DWORD placeholderAttributes = 0;
    QString placeholderFileSystem;

    // Set where a Ctrl+C stopped the probe between two steps.
    bool stopped = false;
    // What of the probe's own it could not remove, by full path.
    QStringList leftBehind;
};

// "32 ERROR_SHARING_VIOLATION"; the system's text for a code without a name here.
QString errorText(DWORD error);
QString reparseTagText(DWORD tag);

// The report as plain lines, to be pasted into an issue.
QStringList reportLines(const VolumeReport &report);
