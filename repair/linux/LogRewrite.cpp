#include "LogRewrite.h"

#include "ByteCopy.h"
#include "ExtendedAttributes.h"
#include "FileErrors.h"
#include "FileNameBytes.h"
#include "InPlaceBackup.h"
#include "NewFile.h"
#include "UnixFile.h"
#include "WriterWatch.h"

#include <QScopeGuard>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

using UnixFile::Fd;

namespace {

// How a log is rewritten. The questions are asked in this order and the
// first that applies decides, as GIO's local file replace and Vim's
// "backupcopy=auto" decide:
//
//   the path may have lost bytes on its way (U+FFFD      refused: "は開けません",
//   from a chooser that decodes names lossily)            it might name another file
//   the path reaches no regular file (folder, device,    refused: "は開けません",
//   FIFO, socket), directly or through a link             before anything is written
//   its owner has no write bit, or this user may not      refused: "を作成できません",
//   write it (root included, for the write bit)           the log untouched
//   it has other hard links, which a new file would       in place
//   leave holding the old bytes
//   a sticky folder keeps this user from renaming over    in place
//   another user's file
//   its folder takes no new file                          in place
//   a new file cannot be given its owner and group        in place
//   a new file cannot be given its extended attributes    in place
//   and ACLs
//   otherwise                                             a new file renamed over it
//
// The rename is the fast and common way; in place is slower, since the old
// bytes are first copied to the user's state folder so that a failure or a
// crash part-way can put them back.
//
// Either way the log must be left to no one else from the moment its bytes
// are read until the repair is reported: what another program writes
// meanwhile must never be lost. Other instances of this program wait for one
// another by a lock on the log. Other programs are seen by a lease
// (WriterWatch): the one that opens the log for writing waits in its open()
// while the repair either finishes or, in place, puts the old bytes back, and
// then writes to the log as it was. Where no lease is granted (another
// user's log, a file system that gives none, a program that already has the
// log open for writing), the log's size and times are looked at instead,
// between chunks and once more at the end; in place the log is first made as
// long as it will be, so that whatever is appended meanwhile lands after the
// repaired bytes and stays. What that cannot see is said where it is looked.
enum class Rewrite { ByRename, InPlace };

// The log as found: the file the path reaches, opened for reading, with the
// folder that holds it.
struct Log
{
    QString shownPath;
    QByteArray name;
    QByteArray path;
    Fd folder;
    Fd file;
    struct stat info {};
};

// Tries again for a while where another instance of this program holds a
// lease on the log: it gives the lease up at its next chunk.
Fd openLogFile(const Log &log, int access)
{
    return Fd(UnixFile::retrying(
        [&] {
            return ::openat(log.folder.get(), log.name.constData(),
                            access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        },
        std::chrono::milliseconds(10)));
}

Log openLog(const QString &path)
{
    Log log;
    log.shownPath = path;
    const QByteArray given = FileNameBytes::encode(path);
    if (given.isEmpty() || !FileNameBytes::isFaithful(path))
        throw FileErrors::cannotOpen(path);

    // Looked at before it is opened: opening a FIFO would wait for a writer,
    // and opening a device can act on it.
    struct stat reached {};
    if (::stat(given.constData(), &reached) != 0 || !S_ISREG(reached.st_mode))
        throw FileErrors::cannotOpen(path);
    char resolved[PATH_MAX];
    if (!::realpath(given.constData(), resolved))
        throw FileErrors::cannotOpen(path);
    log.path = resolved;
    log.name = UnixFile::nameOf(log.path);
    log.folder = Fd(UnixFile::retrying(
        [&] { return ::open(UnixFile::folderOf(log.path).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    if (!log.folder.isOpen())
        throw FileErrors::cannotOpen(path);
    log.file = openLogFile(log, O_RDONLY);
    if (!log.file.isOpen())
        throw FileErrors::cannotOpen(path);
    if (::fstat(log.file.get(), &log.info) != 0)
        throw FileErrors::readError();
    // Swapped for something else between the look and the opening.
    if (!S_ISREG(log.info.st_mode) || !UnixFile::sameFile(reached, log.info))
        throw FileErrors::cannotOpen(path);
    return log;
}

void refuseReadOnly(const Log &log)
{
    if (!(log.info.st_mode & S_IWUSR)
        || ::faccessat(log.folder.get(), log.name.constData(), W_OK, AT_EACCESS) != 0) {
        throw FileErrors::cannotCreate(log.shownPath);
    }
}

// Gives the new file what the log has besides its bytes. Repeated once the
// bytes are written: writing clears set-user-ID bits and capabilities.
bool giveIdentity(int from, const struct stat &info, int to)
{
    return ::fchown(to, info.st_uid, info.st_gid) == 0 && copyExtendedAttributes(from, to)
        && ::fchmod(to, info.st_mode & 07777) == 0;
}

bool stickyFolderForbidsRename(const Log &log)
{
    struct stat folder {};
    if (::fstat(log.folder.get(), &folder) != 0)
        throw FileErrors::readError();
    const uid_t self = ::geteuid();
    return (folder.st_mode & S_ISVTX) && self != 0 && log.info.st_uid != self && folder.st_uid != self;
}

// Decides, and for a rename makes the new file beside the log.
Rewrite chooseRewrite(const Log &log, std::optional<NewFile> &newFile, const QString &stateFolder)
{
    refuseReadOnly(log);
    if (log.info.st_nlink > 1 || stickyFolderForbidsRename(log))
        return Rewrite::InPlace;
    newFile.emplace(log.folder.get(), UnixFile::folderOf(log.path), 0600, stateFolder);
    if (!newFile->isOpen() || !giveIdentity(log.file.get(), log.info, newFile->fd())) {
        newFile.reset();
        return Rewrite::InPlace;
    }
    return Rewrite::ByRename;
}

// Other instances of this program wait here for one another, so that two
// repairs of one log never both read the same old bytes. A lock of flock()
// rather than fcntl(): the rename holds the log open for reading only, as
// its read lease requires, and fcntl() locks no such descriptor for writing.
// Where the file system takes no lock (some network mounts), the checks
// below still see the other repair's change.
void lockLog(int fd)
{
    UnixFile::retrying([&] { return ::flock(fd, LOCK_EX); });
}

// The log must not have changed since it was read, nor been replaced: a chat
// client may still append to it, or save a newer one over it.
void checkUnchanged(const Log &log, int fd, const struct stat &expected, qint64 bytesRead)
{
    struct stat now {};
    if (::fstat(fd, &now) != 0 || !UnixFile::unchanged(expected, now) || now.st_size != bytesRead)
        throw FileErrors::readError();
    struct stat named {};
    if (::fstatat(log.folder.get(), log.name.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0
        || !UnixFile::sameFile(expected, named)) {
        throw FileErrors::readError();
    }
}

std::function<void(qint64)> reportFrom(qint64 offset, qint64 expected, const CopyProgress &progress)
{
    if (!progress)
        return {};
    return [=](qint64 copied) { progress(offset + copied, std::max(offset + copied, expected)); };
}

// The file system frees the old log's blocks when its last descriptor is
// closed; for a large log that takes a while, which the user need not wait
// for.
void releaseInBackground(Fd oldLog)
{
    try {
        std::thread([fd = oldLog.release()] { ::close(fd); }).detach();
    } catch (const std::system_error &) {
        // No thread to spare: the descriptor closes here instead.
    }
}

// Puts the new file in the log's place. An exchange of the two names rather
// than a rename over the log: until the old log has no name, a program that
// opened it just before can still be seen, and the exchange undone. False
// where the log was changed and the exchange undone.
bool putInPlace(Log &log, NewFile &newFile, WriterWatch &watch, qint64 copied)
{
    if (!newFile.giveName())
        throw FileErrors::cannotCreate(log.shownPath);
    const int exchanged = UnixFile::retrying([&] {
        return ::renameat2(log.folder.get(), newFile.name().constData(), log.folder.get(), log.name.constData(),
                           RENAME_EXCHANGE);
    });
    if (exchanged != 0 && errno != EINVAL && errno != ENOSYS)
        throw FileErrors::cannotCreate(log.shownPath);
    if (exchanged != 0) {
        // A file system without exchange: the check before the rename is the last.
        if (UnixFile::retrying([&] {
                return ::renameat(log.folder.get(), newFile.name().constData(), log.folder.get(),
                                  log.name.constData());
            })
            != 0) {
            throw FileErrors::cannotCreate(log.shownPath);
        }
        newFile.forgetName();
        return true;
    }
    // Now under the temporary name, the old log is found by no new open; the
    // new file keeps its name. What remains: a program that had found the old
    // log by its name, but not yet opened it, before the exchange, and opens
    // it after this look, when it has no name (a few system calls' time); and,
    // without a lease, one that holds the log open and writes after this look.
    struct stat now {};
    const bool changed = watch.hasLease() ? watch.writerWaiting()
                                          : ::fstat(log.file.get(), &now) != 0 || !UnixFile::unchanged(log.info, now)
                                                || now.st_size != copied;
    if (changed) {
        if (UnixFile::retrying([&] {
                return ::renameat2(log.folder.get(), newFile.name().constData(), log.folder.get(),
                                   log.name.constData(), RENAME_EXCHANGE);
            })
            != 0) {
            // The new file keeps the log's name; the old one, its changes,
            // stays beside it under the temporary name.
            newFile.forgetName();
            throw FileErrors::readError();
        }
        return false;
    }
    UnixFile::retrying([&] { return ::unlinkat(log.folder.get(), newFile.name().constData(), 0); });
    newFile.forgetName();
    return true;
}

void replaceByRename(Log &log, NewFile &newFile, const QByteArray &block, const CopyProgress &progress)
{
    WriterWatch watch(log.file.get(), WriterWatch::Kind::Read);
    // Written between the look at the log and the lease.
    checkUnchanged(log, log.file.get(), log.info, log.info.st_size);
    const int temporary = newFile.fd();
    if (!UnixFile::writeAllAt(temporary, block.constData(), block.size(), 0))
        throw FileErrors::writeError();
    const qint64 total = block.size() + log.info.st_size;
    const auto report = reportFrom(block.size(), total, progress);
    const qint64 copied = copyToEnd(log.file.get(), 0, temporary, block.size(), [&](qint64 done) {
        if (report)
            report(done);
        if (watch.writerWaiting())
            throw FileErrors::readError();
    });
    if (!giveIdentity(log.file.get(), log.info, temporary))
        throw FileErrors::writeError();
    if (UnixFile::retrying([&] { return ::fsync(temporary); }) != 0)
        throw FileErrors::writeError();
    if (watch.writerWaiting())
        throw FileErrors::readError();
    checkUnchanged(log, log.file.get(), log.info, copied);
    if (!putInPlace(log, newFile, watch, copied))
        throw FileErrors::readError();
    watch.release();
    releaseInBackground(std::move(log.file));
    if (progress)
        progress(block.size() + copied, block.size() + copied);
}

[[noreturn]] void failKeepingOldBytes(const QString &error, InPlaceBackup &backup)
{
    backup.keep();
    throw FileErrors::oldBytesKeptAt(error, backup.copyPath());
}

// Another program waits to write the log: the rewrite in place gives way.
struct WriterWaiting
{
};

void rewriteInPlace(Log &log, const QByteArray &block, const QString &stateFolder, const CopyProgress &progress)
{
    const Fd file = openLogFile(log, O_RDWR);
    if (!file.isOpen())
        throw FileErrors::cannotCreate(log.shownPath);
    // A write lease is granted only to this process's only descriptor of
    // the log; the lock moves to that descriptor, and whatever another
    // instance did meanwhile is seen below.
    log.file = Fd();
    lockLog(file.get());
    checkUnchanged(log, file.get(), log.info, log.info.st_size);
    WriterWatch watch(file.get(), WriterWatch::Kind::Write);
    checkUnchanged(log, file.get(), log.info, log.info.st_size);

    // The bytes are copied twice, to the state folder and back: both count.
    const qint64 expected = 2 * log.info.st_size + block.size();
    const auto reportCopy = reportFrom(0, expected, progress);
    InPlaceBackup backup(stateFolder, file.get(), log.path, log.info, block, [&](qint64 done) {
        if (reportCopy)
            reportCopy(done);
        if (watch.writerWaiting())
            throw FileErrors::readError();
    });
    checkUnchanged(log, file.get(), log.info, backup.size());
    const qint64 total = 2 * backup.size() + block.size();
    const qint64 newSize = backup.size() + block.size();

    // Without a lease, a program appending meanwhile is seen by the log's
    // size: made as long as it will be before anything is moved, the log
    // takes appended bytes after the repaired ones, where the move never
    // writes. The rewrite then goes on to its end, and the log is the
    // repaired one followed by what was appended. Not seen: a write inside
    // the log's length, by a program that does not append, and an append
    // between the look above and the lengthening just below.
    bool appended = false;
    const auto lookForWriters = [&] {
        if (watch.hasLease()) {
            if (watch.writerWaiting())
                throw WriterWaiting();
            return;
        }
        struct stat now {};
        char beyond;
        if (::fstat(file.get(), &now) != 0 || now.st_size != newSize
            || UnixFile::readAllAt(file.get(), &beyond, 1, newSize) != 0) {
            appended = true;
        }
    };
    const auto reportMove = reportFrom(backup.size() + block.size(), total, progress);
    try {
        if (UnixFile::retrying([&] { return ::ftruncate(file.get(), newSize); }) != 0)
            throw FileErrors::writeError();
        if (!UnixFile::writeAllAt(file.get(), block.constData(), block.size(), 0))
            throw FileErrors::writeError();
        if (copyToEnd(backup.fd(), 0, file.get(), block.size(),
                      [&](qint64 done) {
                          if (reportMove)
                              reportMove(done);
                          lookForWriters();
                      })
            != backup.size()) {
            throw FileErrors::readError();
        }
        if (UnixFile::retrying([&] { return ::fsync(file.get()); }) != 0)
            throw FileErrors::writeError();
        lookForWriters();
    } catch (const WriterWaiting &) {
        // The program waits in its open() until the lease is given up: it
        // then writes to the old bytes.
        if (!backup.putBack(file.get()))
            failKeepingOldBytes(FileErrors::readError().text(), backup);
        backup.discard();
        throw FileErrors::readError();
    } catch (const RepairError &error) {
        // Appended bytes would be cut off with the log put back to its old length.
        if (appended || !backup.putBack(file.get()))
            failKeepingOldBytes(error.text(), backup);
        throw;
    } catch (const std::bad_alloc &) {
        if (appended || !backup.putBack(file.get()))
            failKeepingOldBytes(FileErrors::outOfMemory().text(), backup);
        throw;
    }
    struct stat named {};
    if (::fstatat(log.folder.get(), log.name.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0
        || !UnixFile::sameFile(log.info, named)) {
        appended = true; // another file saved under the log's name meanwhile
    }
    if (!backup.complete()) {
        // A start would undo the repair: it is not reported.
        if (appended || !backup.putBack(file.get()))
            failKeepingOldBytes(FileErrors::writeError().text(), backup);
        backup.discard();
        throw FileErrors::writeError();
    }
    watch.release();
    if (appended)
        throw FileErrors::readError();
    if (progress)
        progress(total, total);
}

} // namespace

void prependToFile(const QString &path, const QByteArray &block, const QString &stateFolder,
                   const CopyProgress &progress)
{
    Log log = openLog(path);
    lockLog(log.file.get());
    std::optional<NewFile> newFile;
    switch (chooseRewrite(log, newFile, stateFolder)) {
    case Rewrite::ByRename:
        replaceByRename(log, *newFile, block, progress);
        break;
    case Rewrite::InPlace:
        rewriteInPlace(log, block, stateFolder, progress);
        break;
    }
}
