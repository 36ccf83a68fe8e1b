#pragma once

// Small helpers over the Win32 file calls, shared by the Windows parts of the
// repair. Every call's result is checked by the caller.

#include "OwnedFile.h"

#include <QString>

#include <optional>
#include <string>

#include <windows.h>

namespace WindowsFile {

struct HandleTraits
{
    using Value = HANDLE;
    static HANDLE none() { return INVALID_HANDLE_VALUE; }
    static bool isOpen(HANDLE handle) { return handle != INVALID_HANDLE_VALUE; }
    static void close(HANDLE handle) { CloseHandle(handle); }
};
// Owns one file handle and closes it.
using Handle = OwnedFile<HandleTraits>;

// A handle as the parts of the repair written for every system carry an open
// file (BackupFiles::Native), and back.
inline qintptr toNative(HANDLE file)
{
    return reinterpret_cast<qintptr>(file);
}
inline HANDLE fromNative(qintptr file)
{
    return reinterpret_cast<HANDLE>(file);
}

// The path as the wide Win32 calls take it: backslashes, and the \\?\ prefix
// on a full path so that it may be longer than MAX_PATH.
std::wstring win32Path(const QString &path);

// The path Windows itself has for an open file, as a user writes it
// (C:\folder\name, \\server\share\name): every spelling that reaches the
// file (another case, a short 8.3 name, the \\?\ form, a mapped drive or a
// substituted one for its share or folder) gives the one path, with the names
// as the folders hold them. Empty where the volume cannot tell it. Another
// hard link of the file keeps its own path.
QString finalPath(HANDLE file);
// A name as the file system compares names: without case, upper-cased by
// the system's own table, the same in every locale.
QString upperCasedAsNames(const QString &name);

// Writes exactly `size` bytes at `offset`, leaving no position to rely on, or
// without one at the handle's position; false on any failure.
bool writeAll(HANDLE file, const char *data, qint64 size, std::optional<qint64> offset = {});
inline bool writeAllAt(HANDLE file, const char *data, qint64 size, qint64 offset)
{
    return writeAll(file, data, size, offset);
}
// Reads up to `size` bytes in the same way, stopping only at the end of the
// file; -1 on failure.
qint64 readUpTo(HANDLE file, char *data, qint64 size, std::optional<qint64> offset = {});
// Sets the file's end.
bool resize(HANDLE file, qint64 size);

// Puts the file's bytes and length on the disk, as far as its volume can. A
// volume that answers that it takes no flush at all (some filter drivers and
// redirectors give ERROR_INVALID_FUNCTION or ERROR_NOT_SUPPORTED even on a
// handle with write access) keeps what it keeps: that is no failed write,
// and refusing every repair there would help no one. An I/O error, a
// dismounted or write-protected medium, is a failure.
bool flush(HANDLE file);
// The same for a folder's entries, after a file in it was removed. A volume
// that flushes no folder (FAT, most shares: the flush is denied or not
// supported) keeps what it keeps.
bool flushFolder(const std::wstring &folder);

// While marked, a file goes when its last handle closes, however the program
// holding it ends. False where the file system cannot mark it.
bool markForDeletion(HANDLE file, bool deleteOnClose);

// The reparse tag of what the path names itself, not of what a link there
// leads to; 0 where it is no reparse point or cannot be looked at.
DWORD reparseTagAt(const std::wstring &path);
// Only symbolic links and junctions lead elsewhere. Every other reparse point
// is a plain file to this program: a cloud placeholder (OneDrive makes every
// file it synced one, a Temp.txt beside a program on the Desktop included), a
// deduplicated or compressed file, one kept by a backup tool.
bool isLinkTag(DWORD tag);

// Whether the folder is there, asked with a bound: a folder on a share that is
// offline can keep GetFileAttributesW waiting for the network's timeout. Past
// the bound the answer is no, and the question goes on alone in the
// background.
bool folderAnswers(const QString &folder, DWORD boundMs);

// What an access denial says. A file being deleted (its name stays until its
// last handle closes) denies every opening for a moment; a rename over a
// file that another program has open is denied for as long as it is open.
// Otherwise a denial is this user's rights or a read-only file, and stays.
enum class Denial {
    Stays,
    // The call renames over an existing file: a denial may pass.
    MayPass,
};

// Errors that another program's handle causes (an antivirus, an indexer, an
// editor holding the file) and that pass when it lets go. Asked right after
// the failing call: a denial is told apart by the status that call left.
bool isBusyError(DWORD error, Denial denial = Denial::Stays);

// Runs the call until it succeeds or fails with an error that is not a busy
// one, backing off between tries; after about two seconds in all the last
// failure stands. GetLastError() tells the last failure.
template<typename Call>
bool retryWhileBusy(Call call, Denial denial = Denial::Stays)
{
    DWORD pause = 10;
    for (DWORD waited = 0;; waited += pause, pause = pause * 2 > 500 ? 500 : pause * 2) {
        if (call())
            return true;
        const DWORD error = GetLastError();
        if (!isBusyError(error, denial) || waited >= 2000)
            return false;
        Sleep(pause);
        SetLastError(error);
    }
}

// CreateFileW, retried as retryWhileBusy retries.
Handle openRetrying(const std::wstring &path, DWORD access, DWORD sharing, DWORD disposition = OPEN_EXISTING,
                    DWORD flags = FILE_ATTRIBUTE_NORMAL);

} // namespace WindowsFile
