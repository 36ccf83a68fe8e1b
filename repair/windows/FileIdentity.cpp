/*
 * Asks the current VolumeAnswers for a file's identity, by open handle or by path.
 */
#include "FileIdentity.h"

#include "VolumeAnswers.h"
#include "WindowsFile.h"

bool identify(HANDLE file, FileIdentity &identity)
{
    return VolumeAnswers::current().identify(file, identity);
}

FileIdentity identityAtPath(const std::wstring &path)
{
    FileIdentity identity;
    // Without FILE_FLAG_BACKUP_SEMANTICS, CreateFileW would refuse a folder, which callers may
    // pass here.
    const WindowsFile::Handle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.isOpen() || !identify(file.get(), identity))
        return {};
    return identity;
}
