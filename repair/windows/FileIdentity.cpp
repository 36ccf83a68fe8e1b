#include "FileIdentity.h"

#include "WindowsFile.h"

#include <cstring>

bool identify(HANDLE file, FileIdentity &identity)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info))
        return false;
    identity.volume = info.dwVolumeSerialNumber;
    identity.index = (quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    identity.indexHigh = 0;
    identity.size = qint64((quint64(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    identity.lastWrite = (quint64(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
    identity.links = info.nNumberOfLinks;
    identity.attributes = info.dwFileAttributes;
    // The full ID where the file system gives one.
    FILE_ID_INFO id{};
    if (GetFileInformationByHandleEx(file, FileIdInfo, &id, sizeof(id))) {
        identity.volume = id.VolumeSerialNumber;
        std::memcpy(&identity.index, id.FileId.Identifier, sizeof(identity.index));
        std::memcpy(&identity.indexHigh, id.FileId.Identifier + sizeof(identity.index), sizeof(identity.indexHigh));
    }
    return true;
}

FileIdentity identityAtPath(const std::wstring &path)
{
    FileIdentity identity;
    const WindowsFile::Handle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.isOpen() || !identify(file.get(), identity))
        return {};
    return identity;
}
