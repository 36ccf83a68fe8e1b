#pragma once

#include "FileIdentity.h"
#include "OwnedFile.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>

// The file calls the shared repair code makes of the system, one
// implementation a system (linux/, windows/), as QLockFile keeps tryLock_sys
// per system and its logic once. Paths are the program's own strings
// (FileNameBytes); an open file is a descriptor on Linux, a HANDLE on Windows.
namespace BackupFiles {

using Native = qintptr;

struct NativeFileTraits
{
    using Value = Native;
    static Value none() { return -1; }
    static bool isOpen(Value file);
    static void close(Value file);
};
using File = OwnedFile<NativeFileTraits>;

enum class Holding {
    // Others find it in use until it is closed (a lock on Linux, no sharing
    // on Windows): a start leaves alone what a running repair holds.
    Held,
    // Others may read, rename and remove it meanwhile.
    Shared,
};

// A new file, for reading and writing, never an existing one nor through a
// link; not open on failure.
File createNew(const QString &path, Holding holding);

enum class Opened { Yes, InUse, Gone, Failed };
struct OpenedFile
{
    File file;
    Opened how = Opened::Failed;
};
// Opens an existing file for reading, held as createNew(Held) holds it.
OpenedFile openHeld(const QString &path);

bool writeAt(Native file, const QByteArray &bytes, qint64 offset);
// Reads up to `size` bytes, fewer only at the file's end; -1 on failure.
qint64 readAt(Native file, char *data, qint64 size, qint64 offset);
bool resize(Native file, qint64 size);
// Bytes and length on the disk.
bool flush(Native file);
// The system's fast copy of one file's bytes into another: see ByteCopy.h.
// Throws RepairError.
qint64 copyToEnd(Native from, qint64 fromOffset, Native to, qint64 toOffset,
                 const std::function<void(qint64 copied)> &copiedSoFar,
                 const std::function<void()> &beforeEachWrite = {});

using Identity = FileIdentity;
std::optional<Identity> identify(Native file);

// Renames within a folder, over what has the new name, on the disk.
bool renameDurably(const QString &from, const QString &to);
// True where the name is gone (or never was), on the disk.
bool removeDurably(const QString &path);
// Removes a file that no one holds (see Holding); false where it is held or
// cannot be removed.
bool removeUnlessHeld(const QString &path);
// Renames where nothing has the new name yet, on the disk; false where
// something has it, or the rename fails.
bool renameIfFree(const QString &from, const QString &to);
// Whether anything has the name (a link itself, not where it leads).
bool exists(const QString &path);
// Opens a file for reading without getting in anyone's way.
File openToRead(const QString &path);
// Whether the folder is there now, asked with a bound where the system can:
// a folder on a share that is offline may keep an answer waiting for the
// network's timeout.
bool folderAnswers(const QString &folder);

// The volume a folder lies on, as identify() names it; empty where the
// folder is not there or does not say.
std::optional<quint64> folderVolume(const QString &folder);
// A new folder in `parent` with a short random name after `prefix`, for this
// user alone; empty on failure.
QString createFolder(const QString &parent, const QString &prefix);
bool removeEmptyFolder(const QString &path);

// Keeps a start's sweep and repairs making something in the state folder
// apart: repairs hold it together while they make what is not yet held (a
// backup folder before its copy), a start alone while it removes what cut-off
// repairs left, so that it never takes a thing being made for a leftover.
enum class FolderUse { Making, Sweeping };
// Making waits a little for a sweep; Sweeping does not wait. Not open where
// the lock is not had.
File lockFolder(const QString &folder, FolderUse use);

// Why a log could not be opened to put its old bytes back.
enum class LogOpened {
    Yes,
    // No plain file there now (a folder, a link).
    Changed,
    // It may not be written now (read-only, another program's): told, and
    // tried again at the next start.
    NotWritable,
    // Another program holds it now: tried again at the next start.
    InUse,
    // It or its folder is not there now, or does not answer soon (a share
    // offline, a stick unplugged, a disk absent from its mount folder).
    Unreachable,
};
struct LogToRestore
{
    File file;
    LogOpened how = LogOpened::Unreachable;
};
// Opens the log at the path its record keeps, for reading and writing, and
// keeps others from writing it meanwhile where the system can. A log missing
// from its folder is out of reach, not gone: its disk may be absent from the
// folder it is mounted on.
LogToRestore openLogToRestore(const QString &path);

// For the staging file, which the user keeps and looks at.
enum class Made {
    Yes,
    // The folder takes no new file from this user (no right to write there,
    // a read-only medium, no such folder): another folder may.
    FolderTakesNone,
    Failed,
};
struct MadeFile
{
    File file;
    Made how = Made::Failed;
};
// A new file with the rights the user gives new files (the umask on Linux),
// for reading and writing, that others may read and rename while it is open;
// never an existing one nor through a link.
MadeFile createNewToKeep(const QString &path);
// Bytes and length on the disk, as flush() puts them, but not the times where
// the system can leave them: enough for a file read back and renamed at once.
bool flushData(Native file);
// What has the name, the name itself: a link is not followed.
enum class NameHolds { Nothing, WritableFile, ReadOnlyFile, Link, Folder, Other, Unknown };
NameHolds whatIsAt(const QString &path);

} // namespace BackupFiles
