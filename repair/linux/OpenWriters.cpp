/*
 * Walks /proc to learn whether a process has a given file open for writing. The outer walk goes
 * over processes, the inner one over each process's descriptors, and the first match ends both. A
 * process or descriptor that can't be opened or read is passed over, so false means that no writer
 * was seen, not that there is none.
 */
#include "OpenWriters.h"

#include "UnixFile.h"

#include <QByteArray>

#include <cstdlib>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using UnixFile::Fd;

namespace {

bool isNumber(const char *name)
{
    return *name && name[std::strspn(name, "0123456789")] == '\0';
}

// Every entry of a folder, by name, until `visit` says stop. Owns `folder`.
template<typename Visit>
bool anyEntry(int folder, Visit visit)
{
    // From here the stream owns the descriptor, which stays usable for `visit` until the walk
    // returns.
    const std::unique_ptr<DIR, int (*)(DIR *)> entries(::fdopendir(folder), ::closedir);
    if (!entries) {
        ::close(folder);
        return false;
    }
    while (const dirent *entry = ::readdir(entries.get())) {
        // Passes over ".", ".." and the entries of /proc that are no process, such as "meminfo".
        if (isNumber(entry->d_name) && visit(entry->d_name))
            return true;
    }
    return false;
}

// The descriptor's access as its "flags:" line says, in octal.
bool openedForWriting(int process, const char *descriptor)
{
    const Fd info(::openat(process, (QByteArray("fdinfo/") + descriptor).constData(), O_RDONLY | O_CLOEXEC));
    if (!info.isOpen())
        return false;
    char text[512];
    const ssize_t got = UnixFile::retrying([&] { return ::read(info.get(), text, sizeof text - 1); });
    if (got <= 0)
        return false;
    text[got] = '\0';
    const QByteArray lines(text, got);
    const qsizetype at = lines.indexOf("flags:");
    if (at < 0)
        return false;
    const long flags = std::strtol(lines.constData() + at + 6, nullptr, 8);
    return (flags & O_ACCMODE) != O_RDONLY;
}

} // namespace

bool heldOpenForWriting(const struct stat &file, bool thisProcess)
{
    const Fd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc.isOpen())
        return false;
    const QByteArray self = QByteArray::number(::getpid());
    // A duplicate, since the walk closes what it is given while `proc` is still needed to open
    // each process.
    return anyEntry(::dup(proc.get()), [&](const char *pid) {
        if (!thisProcess && self == pid)
            return false;
        const Fd process(::openat(proc.get(), pid, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!process.isOpen())
            return false;
        // Another user's process, or one that ended meanwhile: not seen.
        const int descriptors = ::openat(process.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (descriptors < 0)
            return false;
        return anyEntry(descriptors, [&](const char *descriptor) {
            // Without asking a network file system's server: its cached
            // answer names the file as well.
            struct statx reached {};
            // Follows the descriptor's link to the open file itself, so a renamed or removed file
            // still matches.
            if (::statx(descriptors, descriptor, AT_STATX_DONT_SYNC, STATX_INO, &reached) != 0)
                return false;
            // An inode number is unique only within its device, so both must agree.
            return reached.stx_ino == file.st_ino
                && ::makedev(reached.stx_dev_major, reached.stx_dev_minor) == file.st_dev
                && openedForWriting(process.get(), descriptor);
        });
    });
}
