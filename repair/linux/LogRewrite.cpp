#include "LogRewrite.h"

#include "ByteCopy.h"
#include "ExtendedAttributes.h"
#include "FileErrors.h"
#include "FileNameBytes.h"
#include "InPlaceBackup.h"
#include "NewFile.h"
#include "UnixFile.h"
#include "WriterWatch.h"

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
//   another program holds it open for writing, as the    refused: "は開けません",
//   lease refused says (a chat client still recording)    before anything is written
//   its owner has no write bit, or this user may not      refused: "を作成できません",
//   write it (root included, for the write bit)           the log untouched
//   no lease is to be had (leases off, another user's     in place
//   file, NFS, SMB, some FUSE homes): nothing tells
//   whether a program holds it open, and only in place
//   does what such a program writes still reach the log
//   it has other hard links, which a new file would       in place
//   leave holding the old bytes
//   a sticky folder keeps this user from renaming over    in place
//   another user's file
//   its folder takes no new file                          in place
//   a new file cannot be given its owner and group        in place
//   a new file cannot be given its extended attributes    in place
//   and ACLs
//   the file system cannot exchange two names             in place, found at the end
//   otherwise                                             a new file put in its place
//
// The new file is the fast and common way; in place is slower, since the old
// bytes are first copied to the user's state folder so that a failure or a
// crash part-way can put them back.
//
// Either way the log must be left to no one else from the moment its bytes
// are read until the repair is reported: what another program writes
// meanwhile must never be lost. Other instances of this program wait for one
// another by a lock on the log. Other programs are seen by a lease
// (WriterWatch): the one that opens the log for writing waits in its open()
// while the repair either finishes or, in place, puts the old bytes back, and
// then writes to the log as it was.
//
// Without a lease, in place, another program is seen by what it changes, at
// every chunk: the log's length, its first bytes (the block), and which file
// its name reaches. The log is first made as long as it will be, so that
// what is appended meanwhile lands after the repaired bytes, where the move
// never writes, and stays: the repair then succeeds. Any other change (a
// save over the log, a cut) stops the move at once and is left as that
// program wrote it; the old bytes stay in the state folder and the message
// says where. Not seen without a lease: a write inside the log's length
// that changes neither its length nor its first bytes, and a cut in the
// moment between the last look and the last chunk's write.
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

// Decides, and for a new file makes it beside the log.
Rewrite chooseRewrite(const Log &log, const WriterWatch &watch, std::optional<NewFile> &newFile,
                      const QString &stateFolder)
{
    refuseReadOnly(log);
    if (!watch.hasLease() || log.info.st_nlink > 1 || stickyFolderForbidsRename(log))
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

bool nameReaches(const Log &log, const struct stat &expected)
{
    struct stat named {};
    return ::fstatat(log.folder.get(), log.name.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0
        && UnixFile::sameFile(expected, named);
}

// The log must not have changed since it was read, nor been replaced: a chat
// client may still append to it, or save a newer one over it.
void checkUnchanged(const Log &log, int fd, const struct stat &expected, qint64 bytesRead)
{
    struct stat now {};
    if (::fstat(fd, &now) != 0 || !UnixFile::unchanged(expected, now) || now.st_size != bytesRead
        || !nameReaches(log, expected)) {
        throw FileErrors::readError();
    }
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

bool exchangeNames(const Log &log, const QByteArray &other)
{
    return UnixFile::retrying([&] {
               return ::renameat2(log.folder.get(), other.constData(), log.folder.get(), log.name.constData(),
                                  RENAME_EXCHANGE);
           })
        == 0;
}

enum class Placed { Done, NoExchange };

// Puts the new file in the log's place. An exchange of the two names rather
// than a rename over the log: until the old log has no name, a program that
// opened it just before is seen by the lease, and the exchange undone, so
// that it writes to the log it opened. A file system that cannot exchange
// names leaves the log as it was (NoExchange): a rename over the log would
// leave such a program writing to a file no one can find.
Placed putInPlace(Log &log, NewFile &newFile, WriterWatch &watch)
{
    if (!newFile.giveName())
        throw FileErrors::cannotCreate(log.shownPath);
    if (!exchangeNames(log, newFile.name())) {
        if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
            return Placed::NoExchange;
        throw FileErrors::cannotCreate(log.shownPath);
    }
    // Now under the temporary name, the old log is found by no new open; the
    // new file keeps its name. What remains: a program that had found the old
    // log by its name, but not yet opened it, before the exchange, and opens
    // it after this look, when it has no name (a few system calls' time).
    if (watch.writerWaiting()) {
        if (!exchangeNames(log, newFile.name())) {
            // The new file keeps the log's name; the old one, and what the
            // waiting program writes to it, stays under the temporary name,
            // which no start removes and the message names.
            const QString kept = FileNameBytes::decode(UnixFile::folderOf(log.path) + '/' + newFile.name());
            newFile.forgetName();
            throw FileErrors::oldBytesKeptAt(FileErrors::readError().text(), kept);
        }
        throw FileErrors::readError();
    }
    if (UnixFile::retrying([&] { return ::unlinkat(log.folder.get(), newFile.name().constData(), 0); }) == 0)
        newFile.forgetName();
    else
        newFile.leaveToStart();
    return Placed::Done;
}

// False where the file system cannot exchange names: the log is as it was.
bool replaceByRename(Log &log, NewFile &newFile, WriterWatch &watch, const QByteArray &block,
                     const CopyProgress &progress)
{
    // Written between the look at the log and the lease.
    checkUnchanged(log, log.file.get(), log.info, log.info.st_size);
    const int temporary = newFile.fd();
    if (!UnixFile::writeAllAt(temporary, block.constData(), block.size(), 0))
        throw FileErrors::writeError();
    const qint64 total = block.size() + log.info.st_size;
    const auto report = progressFrom(block.size(), total, progress);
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
    if (putInPlace(log, newFile, watch) == Placed::NoExchange)
        return false;
    watch.release();
    releaseInBackground(std::move(log.file));
    if (progress)
        progress(block.size() + copied, block.size() + copied);
    return true;
}

// Another program waits to write the log: the rewrite in place gives way.
struct WriterWaiting
{
};

// Another program wrote the log other than by appending: what it wrote stays.
struct WrittenByAnother
{
};

// Another file now has the log's name: the file under repair is this
// program's alone again.
struct NameTaken
{
};

// Makes the log as long as the repaired log will be, never shorter: what
// another program appended just before stays. fallocate() lengthens and
// never cuts, and finds a full disk before anything is moved; where the file
// system has none, the length is looked at just before the cut that
// lengthens.
void lengthen(int fd, qint64 oldSize, qint64 newSize)
{
    if (newSize == oldSize)
        return;
    if (UnixFile::retrying([&] { return ::fallocate(fd, 0, oldSize, newSize - oldSize); }) == 0)
        return;
    if (errno != EOPNOTSUPP && errno != ENOSYS)
        throw FileErrors::writeError();
    struct stat now {};
    if (::fstat(fd, &now) != 0 || now.st_size != oldSize)
        throw WrittenByAnother();
    if (UnixFile::retrying([&] { return ::ftruncate(fd, newSize); }) != 0)
        throw FileErrors::writeError();
}

// The log ends at `end` and holds nothing but zeros past `from`: nothing
// but this repair's lengthening, no one's append. Throws a read error where
// the log cannot be looked at.
bool zerosBetween(int fd, qint64 from, qint64 end)
{
    struct stat now {};
    if (::fstat(fd, &now) != 0)
        throw FileErrors::readError();
    if (now.st_size != end)
        return false;
    QByteArray tail(end - from, Qt::Uninitialized);
    const qint64 got = UnixFile::readAllAt(fd, tail.data(), tail.size(), from);
    if (got < 0)
        throw FileErrors::readError();
    return got == tail.size() && tail.count('\0') == tail.size();
}

// Takes back a lengthening this repair made, where the log holds nothing
// else past its old end. False where another program appended, or the log
// could not be looked at or cut.
bool cutBackLengthening(int fd, qint64 oldSize, qint64 newSize)
{
    struct stat now {};
    if (::fstat(fd, &now) != 0)
        return false;
    if (now.st_size == oldSize)
        return true;
    try {
        if (now.st_size < oldSize || now.st_size > newSize || !zerosBetween(fd, oldSize, now.st_size))
            return false;
    } catch (const RepairError &) {
        return false;
    }
    return UnixFile::retrying([&] { return ::ftruncate(fd, oldSize); }) == 0;
}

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
    // Refused where someone opened the log since the lease was first asked
    // for, or only reads it: the rewrite then looks at what changes.
    WriterWatch watch(file.get(), WriterWatch::Kind::Write);
    checkUnchanged(log, file.get(), log.info, log.info.st_size);

    // The bytes are copied twice, to the state folder and back: both count.
    const qint64 expected = 2 * log.info.st_size + block.size();
    const auto reportCopy = progressFrom(0, expected, progress);
    BackupFiles::Identity identity;
    identity.volume = quint64(log.info.st_dev);
    identity.index = quint64(log.info.st_ino);
    identity.size = log.info.st_size;
    identity.regular = true;
    InPlaceBackup backup(stateFolder, file.get(), FileNameBytes::decode(log.path), identity, block, [&](qint64 done) {
        if (reportCopy)
            reportCopy(done);
        if (watch.writerWaiting())
            throw FileErrors::readError();
    });
    // Until the log is lengthened nothing of it is written: any change since
    // it was read stops the repair, the log as the other program left it.
    checkUnchanged(log, file.get(), log.info, backup.size());
    const qint64 oldSize = backup.size();
    const qint64 total = 2 * oldSize + block.size();
    const qint64 newSize = oldSize + block.size();

    // Whether the log's own bytes have been written over, and whether it is
    // the repaired log.
    bool blockWritten = false;
    bool moved = false;
    // Looked at between chunks.
    const auto lookForWriters = [&] {
        if (watch.hasLease()) {
            if (watch.writerWaiting())
                throw WriterWaiting();
            return;
        }
        struct stat now {};
        if (::fstat(file.get(), &now) != 0)
            throw FileErrors::readError();
        // Longer: appended, after the repaired bytes. Shorter: cut.
        if (now.st_size < newSize)
            throw WrittenByAnother();
        if (blockWritten) {
            QByteArray head(block.size(), Qt::Uninitialized);
            const qint64 got = UnixFile::readAllAt(file.get(), head.data(), head.size(), 0);
            if (got < 0)
                throw FileErrors::readError();
            if (got != head.size() || head != block)
                throw WrittenByAnother();
        }
        if (!nameReaches(log, log.info))
            throw NameTaken();
    };
    const auto reportMove = progressFrom(oldSize + block.size(), total, progress);
    // After a failure: the old bytes go back, or stay in the state folder
    // for the next start, and the message names them only while the log is
    // neither its old self nor repaired.
    const auto putBackOrKeep = [&](const QString &error) {
        if (!blockWritten) {
            // Still the log's own bytes: only this repair's lengthening is
            // taken back, and nothing another program appended.
            backup.discard();
            if (!cutBackLengthening(file.get(), oldSize, newSize))
                throw FileErrors::readError();
            return;
        }
        backup.putBackOrKeep(file.get(), error, moved);
    };
    try {
        lengthen(file.get(), oldSize, newSize);
        // Looked at again: an append between the last look and the lengthening.
        if (!watch.hasLease() && !zerosBetween(file.get(), oldSize, newSize))
            throw WrittenByAnother();
        lookForWriters();
        blockWritten = true;
        if (!UnixFile::writeAllAt(file.get(), block.constData(), block.size(), 0))
            throw FileErrors::writeError();
        if (copyToEnd(backup.copy(), 0, file.get(), block.size(),
                      [&](qint64 done) {
                          if (reportMove)
                              reportMove(done);
                          lookForWriters();
                      })
            != oldSize) {
            throw FileErrors::readError();
        }
        if (UnixFile::retrying([&] { return ::fsync(file.get()); }) != 0)
            throw FileErrors::writeError();
        lookForWriters();
        moved = true;
    } catch (const WriterWaiting &) {
        // The program waits in its open() until the lease is given up: it
        // then writes to the old bytes.
        putBackOrKeep(FileErrors::readError().text());
        throw FileErrors::readError();
    } catch (const WrittenByAnother &) {
        if (!blockWritten) {
            // Changed before anything was moved: the old bytes are still in
            // the log, followed by what was appended. A lengthening of this
            // repair's goes again where nothing but it is past the old end.
            backup.discard();
            cutBackLengthening(file.get(), oldSize, newSize);
            throw FileErrors::readError();
        }
        // Its save wins: nothing more is written, and the old bytes stay in
        // the state folder for the user.
        backup.keepForUser();
        throw FileErrors::oldBytesKeptAt(FileErrors::readError().text(), backup.copyPath());
    } catch (const NameTaken &) {
        putBackOrKeep(FileErrors::readError().text());
        throw FileErrors::readError();
    } catch (const RepairError &error) {
        putBackOrKeep(error.text());
        throw;
    } catch (const std::bad_alloc &) {
        putBackOrKeep(FileErrors::outOfMemory().text());
        throw;
    }
    if (!backup.complete()) {
        // A start would undo the repair: it is not reported.
        putBackOrKeep(FileErrors::writeError().text());
        throw FileErrors::writeError();
    }
    watch.release();
    if (progress)
        progress(total, total);
}

} // namespace

void prependToFile(const QString &path, const QByteArray &block, const QString &stateFolder,
                   const CopyProgress &progress)
{
    Log log = openLog(path);
    lockLog(log.file.get());
    // Asked before anything is written: a chat client that still records the
    // log holds it open for writing.
    std::optional<WriterWatch> watch(std::in_place, log.file.get(), WriterWatch::Kind::Read);
    if (watch->answer() == WriterWatch::Answer::HeldOpen)
        throw FileErrors::cannotOpen(path);
    std::optional<NewFile> newFile;
    if (chooseRewrite(log, *watch, newFile, stateFolder) == Rewrite::ByRename
        && replaceByRename(log, *newFile, *watch, block, progress)) {
        return;
    }
    newFile.reset();
    // The rewrite in place asks for a lease of its own.
    watch.reset();
    if (!log.file.isOpen())
        throw FileErrors::readError();
    rewriteInPlace(log, block, stateFolder, progress);
}
