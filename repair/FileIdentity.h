#pragma once

#include <QtGlobal>

// What tells one file from every other on this machine, and what says its
// bytes are as they were: the volume, the file's ID on it, its size and when
// it was last written. On both systems; where a system does not tell a field
// it stays at its default.
struct FileIdentity
{
    // The device on Linux, the volume's serial number on Windows.
    quint64 volume = 0;
    // The file's ID (the inode on Linux): 128 bits on ReFS, where the 64 bits
    // of the older call are not sure to be unique; the high half is 0
    // elsewhere. 0 where the volume gives none (some redirectors and virtual
    // drives).
    quint64 index = 0;
    quint64 indexHigh = 0;
    qint64 size = -1;
    quint64 lastWrite = 0;
    quint32 links = 0;
    // Windows' attribute bits.
    quint32 attributes = 0;
    // A plain file, neither a folder nor a device.
    bool regular = false;

    bool exists() const { return size >= 0; }
    bool hasId() const { return index != 0 || indexHigh != 0; }
    // Both IDs known and equal. An ID of 0 tells nothing: it would make every
    // file the same.
    bool sameFile(const FileIdentity &other) const
    {
        return hasId() && other.hasId() && volume == other.volume && index == other.index
            && indexHigh == other.indexHigh;
    }
    // Both IDs known and not equal: certainly another file.
    bool otherFile(const FileIdentity &other) const
    {
        return hasId() && other.hasId() && !sameFile(other);
    }
    bool sameBytes(const FileIdentity &other) const { return size == other.size && lastWrite == other.lastWrite; }
    bool unchanged(const FileIdentity &other) const { return sameFile(other) && sameBytes(other); }
};

