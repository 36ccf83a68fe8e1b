/*
 * Wraps the Win32 file calls so that long paths, partial transfers, volumes that refuse a flush
 * and files briefly held by others are dealt with in one place. Paths pass through win32Path on
 * the way in and finalPath on the way out. Questions a test may want to answer, such as a flush, a
 * reparse tag or folder attributes, go through VolumeAnswers::current(). Several results depend on
 * the thread's last error or status, so no other system call may come between a failing call and
 * the check that reads it.
 */
#include "WindowsFile.h"

#include "VolumeAnswers.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

using namespace Qt::StringLiterals;

namespace WindowsFile {

std::wstring win32Path(const QString &path)
{
    // A relative path is taken from the current folder, as Windows would, and
    // "." and ".." are resolved: under the prefix Windows takes them as names.
    QString native = QDir::toNativeSeparators(
        path.isEmpty() || path.startsWith(u"\\\\"_s) || path.startsWith(u"//"_s)
            ? path
            : QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    // Already in a prefixed or device form; a second prefix would spoil it.
    if (native.startsWith(u"\\\\?\\"_s) || native.startsWith(u"\\\\.\\"_s))
        return native.toStdWString();
    // The two leading backslashes give way to the prefix: \\server\share\a becomes
    // \\?\UNC\server\share\a.
    if (native.startsWith(u"\\\\"_s))
        return (u"\\\\?\\UNC\\"_s + native.mid(2)).toStdWString();
    if (native.size() >= 3 && native.at(1) == u':' && native.at(2) == u'\\')
        return (u"\\\\?\\"_s + native).toStdWString();
    return native.toStdWString();
}

QString finalPath(HANDLE file)
{
    std::wstring buffer(MAX_PATH + 1, L'\0');
    // The path can grow between two calls if the file is renamed, so the size is asked for again,
    // but only three times in all.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const DWORD length = GetFinalPathNameByHandleW(file, buffer.data(), DWORD(buffer.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0)
            return {};
        // On success the length leaves out the terminating zero, so it is below the buffer's size.
        // A path of 300 characters first answers 301 against 261, and the second try gets 300 in a
        // buffer of 301.
        if (length < buffer.size()) {
            const QString path = QString::fromWCharArray(buffer.data(), int(length));
            // Tested before the plain prefix, which these paths also begin with. The eight
            // characters cut are \\?\UNC\, and two backslashes take their place.
            if (path.startsWith(u"\\\\?\\UNC\\"_s, Qt::CaseInsensitive))
                return u"\\\\"_s + path.mid(8);
            if (path.startsWith(u"\\\\?\\"_s))
                return path.mid(4);
            return path;
        }
        // Too small: the length asked for counts the terminating zero.
        buffer.assign(length, L'\0');
    }
    return {};
}

QString upperCasedAsNames(const QString &name)
{
    // LCMapStringEx fails on a source length of 0, so an empty name never reaches it.
    if (name.isEmpty())
        return name;
    const std::wstring given = name.toStdWString();
    // With no output buffer the call only returns the length needed. As the source length is given
    // explicitly, no terminating zero is counted.
    const int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, given.c_str(), int(given.size()),
                                     nullptr, 0, nullptr, nullptr, 0);
    if (length <= 0)
        return name.toUpper();
    std::wstring upper(size_t(length), L'\0');
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, given.c_str(), int(given.size()), upper.data(), length,
                  nullptr, nullptr, 0);
    return QString::fromStdWString(upper);
}

namespace {

constexpr qint64 ChunkSize = 1 << 20;

// Splits a 64-bit offset into the two halves OVERLAPPED holds: 0x100000005 gives Offset 5 and
// OffsetHigh 1.
OVERLAPPED at(qint64 offset)
{
    OVERLAPPED position{};
    position.Offset = DWORD(quint64(offset) & 0xFFFFFFFFu);
    position.OffsetHigh = DWORD(quint64(offset) >> 32);
    return position;
}

} // namespace

bool writeAll(HANDLE file, const char *data, qint64 size, std::optional<qint64> offset)
{
    for (qint64 done = 0; done < size;) {
        OVERLAPPED position = at(offset.value_or(0) + done);
        const DWORD chunk = DWORD(std::min(size - done, ChunkSize));
        DWORD written = 0;
        // A write that succeeds with 0 bytes counts as a failure, or the loop would never end.
        // Without an offset the null pointer makes the handle's own position advance.
        if (!WriteFile(file, data + done, chunk, &written, offset ? &position : nullptr) || written == 0)
            return false;
        done += written;
    }
    return true;
}

qint64 readUpTo(HANDLE file, char *data, qint64 size, std::optional<qint64> offset)
{
    qint64 done = 0;
    while (done < size) {
        OVERLAPPED position = at(offset.value_or(0) + done);
        const DWORD chunk = DWORD(std::min(size - done, ChunkSize));
        DWORD got = 0;
        // A read at an explicit offset reports the end of the file as ERROR_HANDLE_EOF, while one
        // at the handle's position succeeds with 0 bytes. Both return what was read so far, so a
        // short count is no failure.
        if (!ReadFile(file, data + done, chunk, &got, offset ? &position : nullptr))
            return GetLastError() == ERROR_HANDLE_EOF ? done : -1;
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

bool resize(HANDLE file, qint64 size)
{
    // Sets the length directly, without using or moving the handle's position as SetEndOfFile
    // would need.
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = size;
    return SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof(end)) != FALSE;
}

bool flush(HANDLE file)
{
    if (VolumeAnswers::current().flush(file))
        return true;
    // Read straight after the flush; an object put in place of the system's must therefore set the
    // last error when it returns false.
    const DWORD error = GetLastError();
    return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED;
}

bool flushFolder(const std::wstring &folder)
{
    // A folder opens only with backup semantics, and FlushFileBuffers needs write access on the
    // handle.
    const Handle opened(CreateFileW(folder.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    // Denied: this volume, or this user, writes no folder through a handle.
    if (!opened.isOpen())
        return GetLastError() == ERROR_ACCESS_DENIED;
    // Relies on flush() leaving the last error of its failed call untouched.
    return flush(opened.get()) || GetLastError() == ERROR_ACCESS_DENIED;
}

// The handle must have been opened with DELETE access. The mark can be taken back: stageBlockIn
// sets it on its new file and clears it just before the move into place.
bool markForDeletion(HANDLE file, bool deleteOnClose)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = deleteOnClose ? TRUE : FALSE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof(disposition)) != FALSE;
}

DWORD reparseTagAt(const std::wstring &path)
{
    const Handle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return file.isOpen() ? VolumeAnswers::current().reparseTag(file.get()) : 0;
}

bool isLinkTag(DWORD tag)
{
    return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT;
}

bool folderAnswers(const QString &folder, DWORD boundMs)
{
    // Shared with the thread, which may outlive this call.
    const auto answer = std::make_shared<std::promise<DWORD>>();
    std::future<DWORD> attributes = answer->get_future();
    try {
        // The captures are evaluated here, before the thread runs, so a relative folder is
        // resolved against the current folder of this moment and the answers in force now are the
        // ones asked, even if use() changes them later.
        std::thread([answer, path = win32Path(folder), answers = &VolumeAnswers::current()] {
            answer->set_value(answers->folderAttributes(path));
        }).detach();
    } catch (const std::system_error &) {
        // No thread could be started; that counts as no answer.
        return false;
    }
    // A future taken from a promise does not wait when destroyed, unlike one from std::async, so
    // this return is not held up by the thread.
    if (attributes.wait_for(std::chrono::milliseconds(boundMs)) != std::future_status::ready)
        return false;
    const DWORD found = attributes.get();
    // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so it must be ruled
    // out first.
    return found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_DIRECTORY);
}

namespace {

// The status the last failing call of this thread left, which tells apart
// what ERROR_ACCESS_DENIED merges. Looked up once: ntdll has it on every
// Windows, but no import library of every toolchain names it.
LONG lastStatus()
{
    using Function = LONG(WINAPI *)();
    static const auto function = reinterpret_cast<Function>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetLastNtStatus")));
    // Without the function the status is 0, which never matches a pending delete, so a denial is
    // then busy only under MayPass.
    return function ? function() : 0;
}

constexpr LONG StatusDeletePending = LONG(0xC0000056);

} // namespace

bool isBusyError(DWORD error, Denial denial)
{
    if (error == ERROR_ACCESS_DENIED)
        return denial == Denial::MayPass || lastStatus() == StatusDeletePending;
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

Handle openRetrying(const std::wstring &path, DWORD access, DWORD sharing, DWORD disposition, DWORD flags)
{
    HANDLE opened = INVALID_HANDLE_VALUE;
    // The result is not needed, as `opened` stays invalid after a failure. A file that stays busy
    // gets ten tries, with pauses of 10, 20, 40 and so on up to 500 ms, 2130 ms in all. Other
    // errors end it at once.
    retryWhileBusy([&] {
        opened = CreateFileW(path.c_str(), access, sharing, nullptr, disposition, flags, nullptr);
        return opened != INVALID_HANDLE_VALUE;
    });
    return Handle(opened);
}

} // namespace WindowsFile
