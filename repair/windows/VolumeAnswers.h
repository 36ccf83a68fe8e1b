#pragma once

#include "FileIdentity.h"

#include <QString>

#include <string>

#include <windows.h>

// What the file system under a file answers, asked here alone: its name, a
// file's ID and reparse tag, ReplaceFileW, a flush, and whether a folder is
// there at all. Tests put other answers in place of the system's, so that the
// repair's choices can be run for the file systems Windows users keep logs on
// and Wine (whose file systems are Linux's) cannot show: FAT and exFAT, whose
// file IDs change when a file is renamed; a synced cloud folder, whose files
// are reparse points; a share whose ReplaceFileW fails; a redirector whose
// file IDs are 0; a share that does not answer.
class VolumeAnswers
{
public:
    virtual ~VolumeAnswers() = default;

    // "NTFS", "ReFS", "FAT32", "exFAT"... as GetVolumeInformationByHandleW
    // names it; empty where the volume does not say.
    virtual QString fileSystemName(HANDLE file);
    // The reparse tag of a file opened with FILE_FLAG_OPEN_REPARSE_POINT, as
    // FileAttributeTagInfo tells it; 0 for a file that is no reparse point.
    virtual DWORD reparseTag(HANDLE file);
    // As GetFileInformationByHandle and FileIdInfo tell it.
    virtual bool identify(HANDLE file, FileIdentity &identity);
    // ReplaceFileW with REPLACEFILE_WRITE_THROUGH: ERROR_SUCCESS or its error.
    virtual DWORD replaceFile(const std::wstring &replaced, const std::wstring &replacement,
                              const std::wstring &backup);
    // FlushFileBuffers: false where the volume did not take the flush.
    virtual bool flush(HANDLE file);
    // The room this user may still fill on the folder's volume, as
    // GetDiskFreeSpaceExW tells it (quotas included); -1 where it does not.
    virtual qint64 freeBytes(const std::wstring &folder);
    // GetFileAttributesW of a folder that may lie on a share or a drive that
    // is gone; may take as long as the network lets it. Thread-safe.
    virtual DWORD folderAttributes(const std::wstring &folder);

    // The answers in force: the system's, or those a test put in place.
    static VolumeAnswers &current();
    // Puts other answers in place until called with nullptr. The answers
    // must outlive every call made while they are in place.
    static void use(VolumeAnswers *answers);
};

// Whether a file ID names the same file before and after it is renamed: not
// on FAT and exFAT, whose IDs come from the place of the file's entry in its
// folder, nor where the volume gives no IDs at all.
bool idsHoldAcrossRename(HANDLE file, const FileIdentity &identity);

// The identity of an open file, as the volume answers; false where the
// system cannot tell it.
bool identify(HANDLE file, FileIdentity &identity);

// The identity of what a path reaches now, opened without getting in anyone's
// way; an empty identity where it reaches nothing.
FileIdentity identityAtPath(const std::wstring &path);
