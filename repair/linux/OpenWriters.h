#pragma once

#include <sys/stat.h>

// Whether a process of this machine holds a file open for writing, found as
// fuser finds it: a /proc/<pid>/fd entry that reaches the file (its device
// and inode), opened for writing as /proc/<pid>/fdinfo tells. It sees what a
// lease would, where no lease is to be had (leases off, another user's file,
// NFS, SMB and FUSE homes), but only among the processes whose /proc entries
// this user may read (this user's own; every one for root), and never a
// program on another machine that shares the file system.
//
// `thisProcess`: whether this process's own descriptors count.
bool heldOpenForWriting(const struct stat &file, bool thisProcess);
