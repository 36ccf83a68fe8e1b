#pragma once

// Sees another program open a log for writing while this one rewrites it, at
// once rather than by looking at the file now and then: a lease (F_SETLEASE)
// is granted only while no one else has the file open for writing (for a
// write lease: open at all), and is broken the moment someone opens it for
// writing or cuts it. That program then waits in its open() until the lease
// is given up, so that nothing it writes can be lost to the rewrite.
//
// Only the file's owner (or a process with CAP_LEASE) gets a lease, and some
// file systems give none. A FUSE file system (sshfs, bindfs, an SMB or NFS
// client through FUSE) is granted its lease by this machine's kernel, which
// sees only this machine's opens through that mount, not the server nor the
// folder a mirror shows: such a lease holds nobody, and is not asked for.
// Without a lease nothing holds other programs off.
class WriterWatch
{
public:
    enum class Kind { Read, Write };

    // What the system answered when the lease was asked for.
    enum class Answer {
        Granted,
        // Another program holds the file open for writing (for a write
        // lease: open at all).
        HeldOpen,
        // No lease is to be had: leases off, another user's file, a file
        // system that gives none, decides on its server, or is FUSE.
        NoLease,
    };

    // fd is this process's only descriptor of the log: a write lease, which
    // a rewrite in place needs since it writes through fd, is granted only
    // then.
    WriterWatch(int fd, Kind kind);
    ~WriterWatch();
    WriterWatch(const WriterWatch &) = delete;
    WriterWatch &operator=(const WriterWatch &) = delete;

    Answer answer() const { return m_answer; }
    bool hasLease() const { return m_leased; }

    // True while another program waits to write or cut the log, or, under
    // a write lease, to open it at all.
    bool writerWaiting();

    // Lets a waiting program go on.
    void release();

private:
    int m_fd;
    Kind m_kind;
    Answer m_answer = Answer::NoLease;
    bool m_leased = false;
};
