#pragma once

#include <optional>

#include <sys/stat.h>

// Where no lease is to be had, sees another program write the log by what
// its writes change: its length, last-write time and change time, against
// the log as read. Kernels before 6.13 stamp a write from a clock that moves
// on only once a tick, so a write in the tick of the log's last one would
// keep its time: the watch first waits that tick out, before the log's bytes
// are read. (Later kernels stamp a write finely once the time was looked at.)
//
// Not seen: a write that keeps all three where the file system keeps times
// more coarsely (FAT's two seconds, sshfs's whole seconds) or stamps them by
// another machine's clock (NFS, SMB and FUSE servers), beyond the short
// wait; and a program on another machine that holds the log open.
class ChangeWatch
{
public:
    // `fd`: the log, as read.
    ChangeWatch(const struct stat &read, int fd);

    // As a descriptor of the log has it cached: cheap enough for every piece.
    bool written(int fd) const;
    // Asked of the file system itself too (a FUSE or network home's server
    // included), or held open for writing by another process of this
    // machine: the last look before the log's name moves. The processes are
    // looked at first, and the log last, so that the look ends as close as it
    // can to what follows it.
    bool writtenOrHeld(int fd) const;

    // After this program's own first change of the log (a second name given
    // to it), which moves its change time: false where its length or
    // last-write time moved since it was read, else that change time is the
    // one compared from now on.
    bool rebase(int fd);
    // Once the log's name moved, which moves its change time again: its
    // length and last-write time alone, asked of the file system itself;
    // empty where it does not answer.
    std::optional<bool> lengthOrTimeMoved(int fd) const;

private:
    bool writtenAsFileSystemSays(int fd) const;
    // Asked of the file system itself, past a FUSE file system's own cache.
    std::optional<struct statx> askFreshly(int fd, unsigned asked) const;

    struct stat m_read;
    bool m_fuse = false;
};
