// A stand-in for the file-system calls of a process, put in front of the C
// library with LD_PRELOAD, so that a test can make any one of a repair's
// calls fail, or kill the repair just before it. Every stand-in counts its
// call and otherwise makes the real one. Driven by the environment:
//
//   ZEVED_FAULT_FROM    counting starts at the first call whose path holds
//                       this text (a test's own folder), that call included:
//                       what the process does before, while it starts, is
//                       left out
//   ZEVED_FAULT_AT      the counted call that is hit, from 1; unset or 0: none
//   ZEVED_FAULT_ERRNO   the hit call fails with this error number, without the
//                       real call being made
//   ZEVED_FAULT_AGAIN   "1": calls of the same name that follow the hit one
//                       directly (the same call tried again) fail the same way
//   ZEVED_FAULT_KILL    "1": the process kills itself (SIGKILL) instead of
//                       making the hit call
//   ZEVED_FAULT_REPORT  a file that gets the line "hit<TAB>N<TAB>call<TAB>what"
//                       when a call is hit, and "calls<TAB>count" as the
//                       process exits normally
//   ZEVED_FAULT_TRACE   "1": the report also gets "call<TAB>N<TAB>call<TAB>what"
//                       for every counted call
//
// Calls are counted in the order the process makes them; a process whose
// file calls all come from one thread makes them in the same order each run.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// What the environment asks for.

static struct
{
    const char *from;
    long at;
    int error;
    int again;
    int kill;
    int trace;
    // Leases refused as a file system that grants none refuses them (EINVAL).
    int noLease;
    const char *report;
} config;

static pthread_once_t configured = PTHREAD_ONCE_INIT;

static void readConfig(void)
{
    config.from = getenv("ZEVED_FAULT_FROM");
    const char *at = getenv("ZEVED_FAULT_AT");
    config.at = at ? strtol(at, NULL, 10) : 0;
    const char *error = getenv("ZEVED_FAULT_ERRNO");
    config.error = error ? (int)strtol(error, NULL, 10) : EIO;
    const char *again = getenv("ZEVED_FAULT_AGAIN");
    config.again = again && strcmp(again, "1") == 0;
    const char *kill = getenv("ZEVED_FAULT_KILL");
    config.kill = kill && strcmp(kill, "1") == 0;
    const char *trace = getenv("ZEVED_FAULT_TRACE");
    config.trace = trace && strcmp(trace, "1") == 0;
    config.report = getenv("ZEVED_FAULT_REPORT");
    const char *noLease = getenv("ZEVED_NO_LEASE");
    config.noLease = noLease && strcmp(noLease, "1") == 0;
}

// A lease asked for where the file system is to grant none.
static int leaseRefused(int command, void *argument)
{
    pthread_once(&configured, readConfig);
    if (!config.noLease || command != F_SETLEASE || (long)(intptr_t)argument == F_UNLCK)
        return 0;
    errno = EINVAL;
    return 1;
}

// ---------------------------------------------------------------------------
// The report, written with raw system calls so that it passes none of the
// stand-ins and never changes errno for the caller.

static void reportLine(const char *line)
{
    if (!config.report)
        return;
    const int saved = errno;
    const long fd = syscall(SYS_openat, AT_FDCWD, config.report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        syscall(SYS_write, (int)fd, line, strlen(line));
        syscall(SYS_close, (int)fd);
    }
    errno = saved;
}

// A descriptor's path as the kernel shows it, or "fd N".
static void describeFd(int fd, char *out, size_t size)
{
    if (fd == AT_FDCWD) {
        snprintf(out, size, ".");
        return;
    }
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const long got = syscall(SYS_readlinkat, AT_FDCWD, link, out, size - 1);
    if (got < 0)
        snprintf(out, size, "fd %d", fd);
    else
        out[got] = '\0';
}

// A path given relative to a folder's descriptor, made whole.
static void describeAt(int folder, const char *path, char *out, size_t size)
{
    if (!path) {
        snprintf(out, size, "(none)");
        return;
    }
    // A descriptor's own link, as a file without a name is named by: the file.
    const char *ownLink = "/proc/self/fd/";
    if (strncmp(path, ownLink, strlen(ownLink)) == 0) {
        describeFd((int)strtol(path + strlen(ownLink), NULL, 10), out, size);
        return;
    }
    if (path[0] == '\0') {
        describeFd(folder, out, size);
        return;
    }
    if (path[0] == '/' || folder == AT_FDCWD) {
        snprintf(out, size, "%s", path);
        return;
    }
    char folderPath[PATH_MAX];
    describeFd(folder, folderPath, sizeof folderPath);
    // A path longer than the space is cut: it only describes the call.
    if (snprintf(out, size, "%s/%s", folderPath, path) >= (int)size)
        out[size - 1] = '\0';
}

// ---------------------------------------------------------------------------
// The count and the decision.

// What a call works on: one or two paths (each relative to a folder's
// descriptor), or a descriptor.
typedef struct
{
    int folder;
    const char *path;
    int folder2;
    const char *path2;
    int fd;
} Target;

#define ON_PATH(p) ((Target){AT_FDCWD, (p), AT_FDCWD, NULL, -1})
#define ON_PATH_AT(f, p) ((Target){(f), (p), AT_FDCWD, NULL, -1})
#define ON_PATHS(f, p, f2, p2) ((Target){(f), (p), (f2), (p2), -1})
#define ON_FD(d) ((Target){AT_FDCWD, NULL, AT_FDCWD, NULL, (d)})

static atomic_long counted;
static atomic_int armed;
static pthread_mutex_t repeatLock = PTHREAD_MUTEX_INITIALIZER;
// The name of the call that fails again while it is tried again; NULL: none.
static const char *failingAgain;

static void describe(Target target, char *out, size_t size)
{
    if (target.fd >= 0) {
        describeFd(target.fd, out, size);
        return;
    }
    char first[PATH_MAX];
    describeAt(target.folder, target.path, first, sizeof first);
    if (!target.path2) {
        snprintf(out, size, "%s", first);
        return;
    }
    char second[PATH_MAX];
    describeAt(target.folder2, target.path2, second, sizeof second);
    snprintf(out, size, "%s -> %s", first, second);
}

static void reportCall(const char *kind, long number, const char *name, Target target)
{
    if (!config.report)
        return;
    const int saved = errno;
    char what[2 * PATH_MAX + 8];
    describe(target, what, sizeof what);
    char line[sizeof what + 128];
    snprintf(line, sizeof line, "%s\t%ld\t%s\t%s\n", kind, number, name, what);
    reportLine(line);
    errno = saved;
}

static int mentionsStart(const char *path)
{
    return path && config.from && config.from[0] && strstr(path, config.from);
}

// The look through /proc for other processes holding the log open: how
// many calls it makes depends on what else runs on the machine, so it is
// left out of the count that the sweeps go by. A failure there only hides a
// process from the look. A descriptor's own link (/proc/self/fd/N), through
// which a file without a name gets one, is the repair's own call and counts.
static int underProc(const char *path)
{
    return path && strncmp(path, "/proc/", 6) == 0 && strncmp(path, "/proc/self/fd/", 14) != 0;
}

static int looksThroughProc(Target target)
{
    if (underProc(target.path))
        return 1;
    if (!target.path || target.path[0] == '/' || target.folder == AT_FDCWD)
        return 0;
    char folder[PATH_MAX];
    describeFd(target.folder, folder, sizeof folder);
    return underProc(folder) || strcmp(folder, "/proc") == 0;
}

// Counts the call. Returns 1 where it is to fail (errno then set); kills the
// process where it is to die.
static int hit(const char *name, Target target)
{
    pthread_once(&configured, readConfig);
    if (looksThroughProc(target))
        return 0;
    if (!atomic_load(&armed)) {
        if (!mentionsStart(target.path) && !mentionsStart(target.path2))
            return 0;
        atomic_store(&armed, 1);
    }
    const long number = atomic_fetch_add(&counted, 1) + 1;
    if (config.trace)
        reportCall("call", number, name, target);

    pthread_mutex_lock(&repeatLock);
    const int repeated = failingAgain && strcmp(failingAgain, name) == 0;
    if (!repeated)
        failingAgain = NULL;
    pthread_mutex_unlock(&repeatLock);
    if (repeated) {
        errno = config.error;
        return 1;
    }
    if (config.at <= 0 || number != config.at)
        return 0;

    reportCall("hit", number, name, target);
    if (config.kill) {
        syscall(SYS_kill, getpid(), SIGKILL);
        abort();
    }
    if (config.again) {
        pthread_mutex_lock(&repeatLock);
        failingAgain = name;
        pthread_mutex_unlock(&repeatLock);
    }
    errno = config.error;
    return 1;
}

__attribute__((destructor)) static void reportCount(void)
{
    pthread_once(&configured, readConfig);
    char line[64];
    snprintf(line, sizeof line, "calls\t%ld\n", atomic_load(&counted));
    reportLine(line);
}

// The C library's own function of that name, looked up at its first use.
static void lookUp(const char *name, void *function)
{
    void *symbol = dlsym(RTLD_NEXT, name);
    memcpy(function, &symbol, sizeof symbol);
}

#define REAL(name) \
    static __typeof__(&name) real_##name; \
    if (!real_##name) \
        lookUp(#name, &real_##name)

// The mode argument of an open that creates a file.
#define MODE_OF(flags, mode) \
    do { \
        if (((flags) & O_CREAT) || ((flags) & O_TMPFILE) == O_TMPFILE) { \
            va_list arguments; \
            va_start(arguments, flags); \
            mode = (mode_t)va_arg(arguments, int); \
            va_end(arguments); \
        } \
    } while (0)

// ---------------------------------------------------------------------------
// Opening.

// What a fortified build calls where it cannot tell that no mode is needed;
// declared by the C library's headers only for such a build.
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int folder, const char *path, int flags);
int __openat64_2(int folder, const char *path, int flags);

int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    MODE_OF(flags, mode);
    if (hit("open", ON_PATH(path)))
        return -1;
    REAL(open);
    return real_open(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    mode_t mode = 0;
    MODE_OF(flags, mode);
    if (hit("open", ON_PATH(path)))
        return -1;
    REAL(open64);
    return real_open64(path, flags, mode);
}

int openat(int folder, const char *path, int flags, ...)
{
    mode_t mode = 0;
    MODE_OF(flags, mode);
    if (hit("openat", ON_PATH_AT(folder, path)))
        return -1;
    REAL(openat);
    return real_openat(folder, path, flags, mode);
}

int openat64(int folder, const char *path, int flags, ...)
{
    mode_t mode = 0;
    MODE_OF(flags, mode);
    if (hit("openat", ON_PATH_AT(folder, path)))
        return -1;
    REAL(openat64);
    return real_openat64(folder, path, flags, mode);
}

int __open_2(const char *path, int flags)
{
    if (hit("open", ON_PATH(path)))
        return -1;
    REAL(__open_2);
    return real___open_2(path, flags);
}

int __open64_2(const char *path, int flags)
{
    if (hit("open", ON_PATH(path)))
        return -1;
    REAL(__open64_2);
    return real___open64_2(path, flags);
}

int __openat_2(int folder, const char *path, int flags)
{
    if (hit("openat", ON_PATH_AT(folder, path)))
        return -1;
    REAL(__openat_2);
    return real___openat_2(folder, path, flags);
}

int __openat64_2(int folder, const char *path, int flags)
{
    if (hit("openat", ON_PATH_AT(folder, path)))
        return -1;
    REAL(__openat64_2);
    return real___openat64_2(folder, path, flags);
}

// ---------------------------------------------------------------------------
// Looking at files.

int stat(const char *path, struct stat *info)
{
    if (hit("stat", ON_PATH(path)))
        return -1;
    REAL(stat);
    return real_stat(path, info);
}

int stat64(const char *path, struct stat64 *info)
{
    if (hit("stat", ON_PATH(path)))
        return -1;
    REAL(stat64);
    return real_stat64(path, info);
}

int lstat(const char *path, struct stat *info)
{
    if (hit("lstat", ON_PATH(path)))
        return -1;
    REAL(lstat);
    return real_lstat(path, info);
}

int lstat64(const char *path, struct stat64 *info)
{
    if (hit("lstat", ON_PATH(path)))
        return -1;
    REAL(lstat64);
    return real_lstat64(path, info);
}

int fstat(int fd, struct stat *info)
{
    if (hit("fstat", ON_FD(fd)))
        return -1;
    REAL(fstat);
    return real_fstat(fd, info);
}

int fstat64(int fd, struct stat64 *info)
{
    if (hit("fstat", ON_FD(fd)))
        return -1;
    REAL(fstat64);
    return real_fstat64(fd, info);
}

int fstatat(int folder, const char *path, struct stat *info, int flags)
{
    if (hit("fstatat", ON_PATH_AT(folder, path)))
        return -1;
    REAL(fstatat);
    return real_fstatat(folder, path, info, flags);
}

int fstatat64(int folder, const char *path, struct stat64 *info, int flags)
{
    if (hit("fstatat", ON_PATH_AT(folder, path)))
        return -1;
    REAL(fstatat64);
    return real_fstatat64(folder, path, info, flags);
}

int statx(int folder, const char *path, int flags, unsigned int mask, struct statx *info)
{
    if (hit("statx", ON_PATH_AT(folder, path)))
        return -1;
    REAL(statx);
    return real_statx(folder, path, flags, mask, info);
}

int access(const char *path, int mode)
{
    if (hit("access", ON_PATH(path)))
        return -1;
    REAL(access);
    return real_access(path, mode);
}

int faccessat(int folder, const char *path, int mode, int flags)
{
    if (hit("faccessat", ON_PATH_AT(folder, path)))
        return -1;
    REAL(faccessat);
    return real_faccessat(folder, path, mode, flags);
}

// ---------------------------------------------------------------------------
// Names: folders, links, renames, removals.

int mkdir(const char *path, mode_t mode)
{
    if (hit("mkdir", ON_PATH(path)))
        return -1;
    REAL(mkdir);
    return real_mkdir(path, mode);
}

int mkdirat(int folder, const char *path, mode_t mode)
{
    if (hit("mkdirat", ON_PATH_AT(folder, path)))
        return -1;
    REAL(mkdirat);
    return real_mkdirat(folder, path, mode);
}

int rmdir(const char *path)
{
    if (hit("rmdir", ON_PATH(path)))
        return -1;
    REAL(rmdir);
    return real_rmdir(path);
}

int unlink(const char *path)
{
    if (hit("unlink", ON_PATH(path)))
        return -1;
    REAL(unlink);
    return real_unlink(path);
}

int unlinkat(int folder, const char *path, int flags)
{
    if (hit("unlinkat", ON_PATH_AT(folder, path)))
        return -1;
    REAL(unlinkat);
    return real_unlinkat(folder, path, flags);
}

int rename(const char *from, const char *to)
{
    if (hit("rename", ON_PATHS(AT_FDCWD, from, AT_FDCWD, to)))
        return -1;
    REAL(rename);
    return real_rename(from, to);
}

int renameat(int fromFolder, const char *from, int toFolder, const char *to)
{
    if (hit("renameat", ON_PATHS(fromFolder, from, toFolder, to)))
        return -1;
    REAL(renameat);
    return real_renameat(fromFolder, from, toFolder, to);
}

int renameat2(int fromFolder, const char *from, int toFolder, const char *to, unsigned int flags)
{
    if (hit("renameat2", ON_PATHS(fromFolder, from, toFolder, to)))
        return -1;
    REAL(renameat2);
    return real_renameat2(fromFolder, from, toFolder, to, flags);
}

int link(const char *from, const char *to)
{
    if (hit("link", ON_PATHS(AT_FDCWD, from, AT_FDCWD, to)))
        return -1;
    REAL(link);
    return real_link(from, to);
}

int linkat(int fromFolder, const char *from, int toFolder, const char *to, int flags)
{
    if (hit("linkat", ON_PATHS(fromFolder, from, toFolder, to)))
        return -1;
    REAL(linkat);
    return real_linkat(fromFolder, from, toFolder, to, flags);
}

// ---------------------------------------------------------------------------
// Owner and permissions.

int chmod(const char *path, mode_t mode)
{
    if (hit("chmod", ON_PATH(path)))
        return -1;
    REAL(chmod);
    return real_chmod(path, mode);
}

int fchmodat(int folder, const char *path, mode_t mode, int flags)
{
    if (hit("fchmodat", ON_PATH_AT(folder, path)))
        return -1;
    REAL(fchmodat);
    return real_fchmodat(folder, path, mode, flags);
}

int fchmod(int fd, mode_t mode)
{
    if (hit("fchmod", ON_FD(fd)))
        return -1;
    REAL(fchmod);
    return real_fchmod(fd, mode);
}

int fchown(int fd, uid_t owner, gid_t group)
{
    if (hit("fchown", ON_FD(fd)))
        return -1;
    REAL(fchown);
    return real_fchown(fd, owner, group);
}

// ---------------------------------------------------------------------------
// Extended attributes.

ssize_t flistxattr(int fd, char *names, size_t size)
{
    if (hit("flistxattr", ON_FD(fd)))
        return -1;
    REAL(flistxattr);
    return real_flistxattr(fd, names, size);
}

ssize_t fgetxattr(int fd, const char *name, void *value, size_t size)
{
    if (hit("fgetxattr", ON_FD(fd)))
        return -1;
    REAL(fgetxattr);
    return real_fgetxattr(fd, name, value, size);
}

int fsetxattr(int fd, const char *name, const void *value, size_t size, int flags)
{
    if (hit("fsetxattr", ON_FD(fd)))
        return -1;
    REAL(fsetxattr);
    return real_fsetxattr(fd, name, value, size, flags);
}

int fremovexattr(int fd, const char *name)
{
    if (hit("fremovexattr", ON_FD(fd)))
        return -1;
    REAL(fremovexattr);
    return real_fremovexattr(fd, name);
}

// ---------------------------------------------------------------------------
// Bytes.

ssize_t pread(int fd, void *data, size_t size, off_t offset)
{
    if (hit("pread", ON_FD(fd)))
        return -1;
    REAL(pread);
    return real_pread(fd, data, size, offset);
}

ssize_t pread64(int fd, void *data, size_t size, off64_t offset)
{
    if (hit("pread", ON_FD(fd)))
        return -1;
    REAL(pread64);
    return real_pread64(fd, data, size, offset);
}

ssize_t pwrite(int fd, const void *data, size_t size, off_t offset)
{
    if (hit("pwrite", ON_FD(fd)))
        return -1;
    REAL(pwrite);
    return real_pwrite(fd, data, size, offset);
}

ssize_t pwrite64(int fd, const void *data, size_t size, off64_t offset)
{
    if (hit("pwrite", ON_FD(fd)))
        return -1;
    REAL(pwrite64);
    return real_pwrite64(fd, data, size, offset);
}

ssize_t pwritev2(int fd, const struct iovec *pieces, int count, off_t offset, int flags)
{
    if (hit("pwrite", ON_FD(fd)))
        return -1;
    REAL(pwritev2);
    return real_pwritev2(fd, pieces, count, offset, flags);
}

ssize_t copy_file_range(int in, off64_t *inOffset, int out, off64_t *outOffset, size_t length, unsigned int flags)
{
    if (hit("copy_file_range", ON_FD(out)))
        return -1;
    REAL(copy_file_range);
    return real_copy_file_range(in, inOffset, out, outOffset, length, flags);
}

int ftruncate(int fd, off_t length)
{
    if (hit("ftruncate", ON_FD(fd)))
        return -1;
    REAL(ftruncate);
    return real_ftruncate(fd, length);
}

int ftruncate64(int fd, off64_t length)
{
    if (hit("ftruncate", ON_FD(fd)))
        return -1;
    REAL(ftruncate64);
    return real_ftruncate64(fd, length);
}

int fallocate(int fd, int mode, off_t offset, off_t length)
{
    if (hit("fallocate", ON_FD(fd)))
        return -1;
    REAL(fallocate);
    return real_fallocate(fd, mode, offset, length);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length)
{
    if (hit("fallocate", ON_FD(fd)))
        return -1;
    REAL(fallocate64);
    return real_fallocate64(fd, mode, offset, length);
}

// ---------------------------------------------------------------------------
// Durability.

int fsync(int fd)
{
    if (hit("fsync", ON_FD(fd)))
        return -1;
    REAL(fsync);
    return real_fsync(fd);
}

int fdatasync(int fd)
{
    if (hit("fdatasync", ON_FD(fd)))
        return -1;
    REAL(fdatasync);
    return real_fdatasync(fd);
}

int sync_file_range(int fd, off64_t offset, off64_t length, unsigned int flags)
{
    if (hit("sync_file_range", ON_FD(fd)))
        return -1;
    REAL(sync_file_range);
    return real_sync_file_range(fd, offset, length, flags);
}

// ---------------------------------------------------------------------------
// Locks and leases.

int flock(int fd, int operation)
{
    if (hit("flock", ON_FD(fd)))
        return -1;
    REAL(flock);
    return real_flock(fd, operation);
}

int fcntl(int fd, int command, ...)
{
    va_list arguments;
    va_start(arguments, command);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    if (hit("fcntl", ON_FD(fd)) || leaseRefused(command, argument))
        return -1;
    REAL(fcntl);
    return real_fcntl(fd, command, argument);
}

int fcntl64(int fd, int command, ...)
{
    va_list arguments;
    va_start(arguments, command);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    if (hit("fcntl", ON_FD(fd)) || leaseRefused(command, argument))
        return -1;
    REAL(fcntl64);
    return real_fcntl64(fd, command, argument);
}
