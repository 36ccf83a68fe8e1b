/*
 * Puts the system's answers about files, folders and volumes behind virtual methods, so that
 * another object can answer instead. Callers reach them through current(), which reads one atomic
 * pointer and falls back to the system's own object while that is null. The free functions at the
 * end build on it: identityAtPath opens a path and passes the handle to identify, and
 * idsHoldAcrossRename weighs an identity against the file system's name. Failure comes back as a
 * value, such as an empty name, -1 or an error code.
 */
#include "VolumeAnswers.h"

#include "WindowsFile.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

namespace {

// Constant-initialized: in place before any other static's constructor runs.
std::atomic<VolumeAnswers *> inPlace = nullptr;

} // namespace

QString VolumeAnswers::fileSystemName(HANDLE file)
{
    wchar_t name[MAX_PATH + 1] = {};
    if (!GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, nullptr, name, MAX_PATH + 1))
        return {};
    return QString::fromWCharArray(name);
}

DWORD VolumeAnswers::reparseTag(HANDLE file)
{
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof(tag)))
        return 0;
    // The tag means something only while the attribute bit is set, so the bit is tested first.
    return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? tag.ReparseTag : 0;
}

bool VolumeAnswers::identify(HANDLE file, FileIdentity &identity)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info))
        return false;
    identity.volume = info.dwVolumeSerialNumber;
    // Widened before the shift, since a DWORD cannot be shifted by 32: high 1 and low 2 give
    // 0x100000002.
    identity.index = (quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    identity.indexHigh = 0;
    identity.size = qint64((quint64(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    identity.lastWrite = (quint64(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
    identity.links = info.nNumberOfLinks;
    identity.attributes = info.dwFileAttributes;
    // The full ID where the file system gives one: 128 bits on ReFS, where
    // the 64 bits of the older call are not sure to be unique.
    FILE_ID_INFO id{};
    // Where this call fails, the serial number and 64-bit index taken above stand, with indexHigh
    // 0.
    if (GetFileInformationByHandleEx(file, FileIdInfo, &id, sizeof(id))) {
        identity.volume = id.VolumeSerialNumber;
        std::memcpy(&identity.index, id.FileId.Identifier, sizeof(identity.index));
        std::memcpy(&identity.indexHigh, id.FileId.Identifier + sizeof(identity.index), sizeof(identity.indexHigh));
    }
    return true;
}

DWORD VolumeAnswers::replaceFile(const std::wstring &replaced, const std::wstring &replacement,
                                 const std::wstring &backup)
{
    // An empty backup name becomes null, which tells ReplaceFileW to keep no backup.
    if (ReplaceFileW(replaced.c_str(), replacement.c_str(), backup.empty() ? nullptr : backup.c_str(),
                     REPLACEFILE_WRITE_THROUGH, nullptr, nullptr)) {
        return ERROR_SUCCESS;
    }
    return GetLastError();
}

bool VolumeAnswers::flush(HANDLE file)
{
    return FlushFileBuffers(file) != FALSE;
}

qint64 VolumeAnswers::freeBytes(const std::wstring &folder)
{
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr))
        return -1;
    // Capped, because a larger count would turn negative and could read as the -1 of a failure.
    return qint64(std::min<quint64>(available.QuadPart, std::numeric_limits<qint64>::max()));
}

DWORD VolumeAnswers::folderAttributes(const std::wstring &folder)
{
    return GetFileAttributesW(folder.c_str());
}

VolumeAnswers &VolumeAnswers::current()
{
    // Built on the first call, so code running during static initialization can already use it.
    static VolumeAnswers system;
    VolumeAnswers *answers = inPlace.load();
    return answers ? *answers : system;
}

void VolumeAnswers::use(VolumeAnswers *answers)
{
    inPlace.store(answers);
}

bool idsHoldAcrossRename(HANDLE file, const FileIdentity &identity)
{
    if (!identity.hasId())
        return false;
    const QString name = VolumeAnswers::current().fileSystemName(file);
    // The prefix covers FAT and FAT32, while exFAT needs its own test. An empty name, from a
    // volume that does not say, counts as holding.
    return !name.startsWith(QLatin1String("FAT"), Qt::CaseInsensitive)
        && name.compare(QLatin1String("exFAT"), Qt::CaseInsensitive) != 0;
}

bool identify(HANDLE file, FileIdentity &identity)
{
    return VolumeAnswers::current().identify(file, identity);
}

FileIdentity identityAtPath(const std::wstring &path)
{
    FileIdentity identity;
    // Backup semantics let a folder be opened too. Links are followed, so the identity is the
    // target's.
    const WindowsFile::Handle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.isOpen() || !identify(file.get(), identity))
        return {};
    return identity;
}
