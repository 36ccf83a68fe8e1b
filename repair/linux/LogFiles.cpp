#include "LogFiles.h"

#include "ByteCopy.h"
#include "ChangeWatch.h"
#include "ExtendedAttributes.h"
#include "FileErrors.h"
#include "FileNameBytes.h"
#include "NewFile.h"
#include "OpenWriters.h"
#include "SameBytes.h"
#include "UnixFile.h"
#include "WriterWatch.h"

#include <QScopeGuard>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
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
//   another instance of this program repairs it, or      waited for, up to 30 seconds,
//   another program keeps it locked (flock)               then refused: "を作成できません";
//                                                         what an instance left part-way
//                                                         is settled before it is read
//   another program holds it open for writing, as the    refused: "は開けません",
//   lease refused says (a chat client still recording),   before anything is written
//   or where no lease is to be had, as /proc shows
//   (OpenWriters.h: this machine's processes alone)
//   its owner has no write bit, or this user may not      refused: "を作成できません",
//   write it (root included, for the write bit)           the log untouched
//   it has other hard links, which a new file would       in place
//   leave holding the old bytes
//   a sticky folder keeps this user from renaming over    in place
//   another user's file
//   its extended attributes cannot be listed, so a new    in place
//   file could not be given them
//   its folder takes no new file                          in place
//   a new file cannot be given its owner and group        in place
//   a new file cannot be given its extended attributes    in place
//   and ACLs
//   otherwise                                             a new file renamed over it
//
// and in place, the log is written only under a write lease: where none is
// granted (another user's log, leases off, NFS, SMB and FUSE homes:
// WriterWatch.h), it is refused with "を作成できません" before anything is
// written. In place is the slower way: the old bytes are first copied to the
// user's state folder, so that a failure or a crash part-way can put them
// back.
//
// A new file is renamed over the log while the old log keeps a second name
// until it is known to be the log read and untouched: a file manager's folder
// monitor then sees the new file renamed to the log's name, as it sees GIO's
// own replace. Where the file system gives no second name (FAT, some FUSE
// homes), the old log is renamed aside first.
//
// Under a read lease (a local file system), a program that opens the log for
// writing waits in its open() until the repair is done or undone, and is
// seen: before the names move, the repair gives way; just after, the old log
// gets its name back and the repair gives way. Without a lease, a program is
// seen by what it changes (ChangeWatch.h) and, at the start and once the
// names moved, by this machine's processes that hold the log open for
// writing (OpenWriters.h): before the names move, the log is refused as held
// open, as that program left it; after, settleOldLog() keeps what it wrote.
// Not seen without a lease: a program on another machine that holds the log
// open, and a write in the moment between the last look and the rename.

// The log as found: the file the path reaches, opened for reading, with the
// folder that holds it.
struct FoundLog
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
Fd openLogFile(const FoundLog &log, int access)
{
    return Fd(UnixFile::retrying(
        [&] {
            return ::openat(log.folder.get(), log.name.constData(),
                            access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        },
        std::chrono::milliseconds(10)));
}

using Clock = std::chrono::steady_clock;

// Other instances of this program wait here for one another, so that two
// repairs of one log never both read the same old bytes. A lock of flock()
// rather than fcntl(): the rename holds the log open for reading only, as
// its read lease requires, and fcntl() locks no such descriptor for writing.
// A lock that fails otherwise than by being held is one the file system does
// not take (some network mounts): the checks still see the other repair's
// change. The wait is bounded: another program may hold such a lock for as
// long as it likes. False once it has passed.
bool lockLog(int fd, Clock::time_point deadline, const std::function<void()> &waiting)
{
    for (int interrupted = 0;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno == EINTR && ++interrupted < UnixFile::RetryLimit)
            continue;
        if (errno != EWOULDBLOCK)
            return true;
        if (Clock::now() >= deadline)
            return false;
        if (waiting)
            waiting();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Clock::time_point turnDeadline()
{
    return Clock::now() + std::chrono::milliseconds(LogFiles::TurnWaitMs);
}

bool nameHolds(const FoundLog &log, const QByteArray &name, const struct stat &expected)
{
    struct stat named {};
    return ::fstatat(log.folder.get(), name.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0
        && UnixFile::sameFile(expected, named);
}

// Opens what the path reaches, once it is a regular file, with its turn.
// False where another instance's repair put a new file under the name while
// this one waited: that file is the log now.
bool openAtTurn(FoundLog &log, const QByteArray &given, Clock::time_point deadline, const LogFiles::Turn &turn)
{
    // Looked at before it is opened: opening a FIFO would wait for a writer,
    // and opening a device can act on it.
    struct stat reached {};
    if (::stat(given.constData(), &reached) != 0 || !S_ISREG(reached.st_mode))
        throw FileErrors::cannotOpen(log.shownPath);
    char resolved[PATH_MAX];
    if (!::realpath(given.constData(), resolved))
        throw FileErrors::cannotOpen(log.shownPath);
    log.path = resolved;
    log.name = UnixFile::nameOf(log.path);
    log.folder = Fd(UnixFile::retrying(
        [&] { return ::open(UnixFile::folderOf(log.path).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    if (!log.folder.isOpen())
        throw FileErrors::cannotOpen(log.shownPath);
    log.file = openLogFile(log, O_RDONLY);
    if (!log.file.isOpen())
        throw FileErrors::cannotOpen(log.shownPath);
    if (::fstat(log.file.get(), &log.info) != 0)
        throw FileErrors::readError();
    // Swapped for something else between the look and the opening.
    if (!S_ISREG(log.info.st_mode) || !UnixFile::sameFile(reached, log.info))
        throw FileErrors::cannotOpen(log.shownPath);
    if (!lockLog(log.file.get(), deadline, turn.waiting))
        throw FileErrors::cannotCreate(log.shownPath);
    return nameHolds(log, log.name, log.info);
}

void refuseReadOnly(const FoundLog &log)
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

// Asked of the file system itself: a FUSE or network home answers fstat()
// from what it kept of the file, which may be from before another name was
// given to it through another path, and a new file would leave that name
// holding the old bytes.
bool hasOtherNames(const FoundLog &log)
{
    const auto now = UnixFile::askFileSystem(log.file.get(), "", STATX_NLINK);
    return (now ? now->stx_nlink : log.info.st_nlink) > 1;
}

bool stickyFolderForbidsRename(const FoundLog &log)
{
    struct stat folder {};
    if (::fstat(log.folder.get(), &folder) != 0)
        throw FileErrors::readError();
    const uid_t self = ::geteuid();
    return (folder.st_mode & S_ISVTX) && self != 0 && log.info.st_uid != self && folder.st_uid != self;
}

// The log must not have changed since it was read, nor been replaced: a chat
// client may still append to it, or save a newer one over it. Written, it
// throws `whenWritten`; replaced, or out of reach, a read error.
void checkUnchanged(const FoundLog &log, int fd, const struct stat &expected, qint64 bytesRead,
                    const RepairError &whenWritten)
{
    struct stat now {};
    if (::fstat(fd, &now) != 0 || !UnixFile::sameFile(expected, now) || !nameHolds(log, log.name, expected))
        throw FileErrors::readError();
    if (!UnixFile::unchanged(expected, now) || now.st_size != bytesRead)
        throw whenWritten;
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

// Renames within the log's folder where nothing has the new name yet; a
// plain rename where the file system knows no such flag (the name is then
// one of this program's own, which nothing else makes).
bool renameIfFree(const FoundLog &log, const QByteArray &from, const QByteArray &to)
{
    const int folder = log.folder.get();
    const int renamed = UnixFile::retrying(
        [&] { return ::renameat2(folder, from.constData(), folder, to.constData(), RENAME_NOREPLACE); });
    if (renamed == 0 || (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP))
        return renamed == 0;
    struct stat taken {};
    if (::fstatat(folder, to.constData(), &taken, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    return UnixFile::retrying([&] { return ::renameat(folder, from.constData(), folder, to.constData()); }) == 0;
}

// False where the name could not be removed: the caller keeps the note that
// names it, so that a start removes it.
bool removeName(const FoundLog &log, const QByteArray &name)
{
    return UnixFile::retrying([&] { return ::unlinkat(log.folder.get(), name.constData(), 0); }) == 0
        || errno == ENOENT;
}

// What the file system answers of a second name, asked with an empty probe
// file beside the new one before a byte of the log is copied: whether the old
// log can keep one while the new file is renamed over it, or must be renamed
// aside first.
struct SwapAnswer
{
    bool secondName = true;
    // A second name shows another inode number (sshfs numbers inodes per
    // name): it is then told from another file by its length and times.
    bool numbersPerName = false;
};

SwapAnswer swapOf(const FoundLog &log, NewFile &newFile)
{
    const QByteArray probe = newFile.name() + LogFiles::SecondNameProbeSuffix;
    const QByteArray second = newFile.name() + LogFiles::OldLogSuffix;
    const int folder = log.folder.get();
    Fd made(UnixFile::retrying([&] {
        return ::openat(folder, probe.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
    if (!made.isOpen())
        return {};
    made = Fd();
    SwapAnswer answer;
    bool removed = true;
    if (UnixFile::retrying([&] { return ::linkat(folder, probe.constData(), folder, second.constData(), 0); }) == 0) {
        struct stat first {};
        struct stat other {};
        answer.numbersPerName = ::fstatat(folder, probe.constData(), &first, AT_SYMLINK_NOFOLLOW) != 0
            || ::fstatat(folder, second.constData(), &other, AT_SYMLINK_NOFOLLOW) != 0 || first.st_ino != other.st_ino;
        removed = removeName(log, second);
    } else {
        answer.secondName = false;
    }
    removed = removeName(log, probe) && removed;
    if (!removed)
        newFile.leaveToStart();
    return answer;
}

// Whether `name` reaches the log as it was read: by its inode, or where the
// file system numbers inodes per name, by what the file system says of its
// length and times against what it says of the file read.
bool reachesLogRead(const FoundLog &log, const QByteArray &name, bool numbersPerName)
{
    if (!numbersPerName)
        return nameHolds(log, name, log.info);
    constexpr unsigned Asked = STATX_SIZE | STATX_MTIME | STATX_CTIME;
    const auto same = [](const struct statx_timestamp &a, const struct statx_timestamp &b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    const auto named = UnixFile::askFileSystem(log.folder.get(), name.constData(), Asked);
    const auto read = named ? UnixFile::askFileSystem(log.file.get(), "", Asked) : std::nullopt;
    return read && S_ISREG(named->stx_mode) && named->stx_size == read->stx_size
        && off_t(read->stx_size) == log.info.st_size && same(named->stx_mtime, read->stx_mtime)
        && same(named->stx_ctime, read->stx_ctime);
}

qint64 sizeAsFileSystemSays(int fd)
{
    const auto now = UnixFile::askFileSystem(fd, "", STATX_SIZE);
    return now ? qint64(now->stx_size) : -1;
}

class LinuxLog final : public LogFiles::Log
{
public:
    FoundLog log;
    std::optional<WriterWatch> readWatch;
    std::optional<WriterWatch> writeWatch;
    // Where no lease holds other programs off: what another program's write
    // would change.
    std::optional<ChangeWatch> changeWatch;
    std::optional<NewFile> newFile;
    SwapAnswer swap;
    Fd rewritten;

    QString recordedPath() const override { return FileNameBytes::decode(log.path); }

    BackupFiles::Identity identity() const override
    {
        return {.volume = quint64(log.info.st_dev), .index = quint64(log.info.st_ino), .size = log.info.st_size,
                .regular = true};
    }

    // Decides, and for a new file makes it beside the log.
    LogFiles::Method chooseMethod(const LogFiles::NoteMaker &makeNote) override
    {
        refuseReadOnly(log);
        // A new file could not be given attributes that cannot be read: none
        // is made, so that none is left beside the log either.
        if (hasOtherNames(log) || stickyFolderForbidsRename(log) || !extendedAttributesReadable(log.file.get()))
            return LogFiles::Method::InPlace;
        newFile.emplace(log.folder.get(), UnixFile::folderOf(log.path), 0600, makeNote);
        if (newFile->isOpen() && !newFile->name().isEmpty())
            swap = swapOf(log, *newFile);
        if (!newFile->isOpen() || !giveIdentity(log.file.get(), log.info, newFile->fd())) {
            newFile.reset();
            return LogFiles::Method::InPlace;
        }
        return LogFiles::Method::NewFile;
    }

    // Where names cannot be linked the old log is renamed aside: once begun,
    // a replace never falls back to in place.
    LogFiles::Replaced replaceByNewFile(const QByteArray &block, const CopyProgress &progress,
                                        QString &told) override
    {
        // Written between the look at the log and the lease.
        ::checkUnchanged(log, log.file.get(), log.info, log.info.st_size, writerSeenError());
        const int temporary = newFile->fd();
        if (!UnixFile::writeAllAt(temporary, block.constData(), block.size(), 0))
            throw FileErrors::writeError();
        const auto report = progressFrom(block.size(), block.size() + log.info.st_size, progress);
        const qint64 copied = copyToEnd(log.file.get(), 0, temporary, block.size(), [&](qint64 done) {
            if (report)
                report(done);
            if (held() ? readWatch->writerWaiting() : changeWatch->written(log.file.get()))
                throw writerSeenError();
        });
        if (!giveIdentity(log.file.get(), log.info, temporary) || !UnixFile::sync(temporary))
            throw FileErrors::writeError();
        if (held() ? readWatch->writerWaiting() : changeWatch->writtenOrHeld(log.file.get()))
            throw writerSeenError();
        ::checkUnchanged(log, log.file.get(), log.info, copied, writerSeenError());
        if (!newFile->giveName())
            throw FileErrors::cannotCreate(log.shownPath);
        if (swap.secondName)
            renameOver(block, copied, told);
        else
            renameAsideThenOver(block, copied, told);
        readWatch->release();
        releaseInBackground(std::move(log.file));
        // Let go last: the folder monitor sees the log's name written, the
        // last it hears of it.
        newFile->close();
        // The names reach the disk before the repair is reported: without
        // this a power cut some seconds later can bring the old log back.
        // Where the folder cannot be synced the log is repaired all the
        // same, and is as durable as the file system makes names by itself.
        UnixFile::syncFolder(UnixFile::folderOf(log.path));
        if (progress)
            progress(block.size() + copied, block.size() + copied);
        return LogFiles::Replaced::Yes;
    }

    BackupFiles::Native openForRewrite() override
    {
        // Nothing holds other programs off the log here: it is not written.
        if (!readWatch->hasLease())
            throw FileErrors::cannotCreate(log.shownPath);
        // The rewrite in place asks for a lease of its own.
        readWatch.reset();
        if (!log.file.isOpen())
            throw FileErrors::readError();
        Fd file = openLogFile(log, O_RDWR);
        if (!file.isOpen())
            throw FileErrors::cannotCreate(log.shownPath);
        // A write lease is granted only to this process's only descriptor of
        // the log; the lock moves to that descriptor, and whatever another
        // instance did meanwhile is seen below.
        log.file = Fd();
        if (!lockLog(file.get(), turnDeadline(), {}))
            throw FileErrors::cannotCreate(log.shownPath);
        rewritten = std::move(file);
        ::checkUnchanged(log, rewritten.get(), log.info, log.info.st_size, FileErrors::readError());
        writeWatch.emplace(rewritten.get(), WriterWatch::Kind::Write);
        if (writeWatch->answer() == WriterWatch::Answer::HeldOpen)
            throw FileErrors::cannotOpen(log.shownPath);
        if (writeWatch->answer() == WriterWatch::Answer::NoLease)
            throw FileErrors::cannotCreate(log.shownPath);
        ::checkUnchanged(log, rewritten.get(), log.info, log.info.st_size, FileErrors::readError());
        return rewritten.get();
    }

    void checkUnchanged(qint64 size) override
    {
        ::checkUnchanged(log, rewritten.get(), log.info, size, FileErrors::readError());
    }

    LogFiles::Others others() override
    {
        return writeWatch->writerWaiting() ? LogFiles::Others::Waiting : LogFiles::Others::HeldOff;
    }

    void letOthersIn() override
    {
        if (writeWatch)
            writeWatch->release();
    }

private:
    bool held() const { return readWatch->hasLease(); }

    // Without a lease, a program seen writing the log is told as one that
    // holds it open: nothing of the log was written, and it is the log that
    // program left. Under one, the replace gave way to it.
    RepairError writerSeenError() const
    {
        return held() ? FileErrors::readError() : FileErrors::cannotOpen(log.shownPath);
    }

    void noteReplace(const QByteArray &movedAside, const QByteArray &block)
    {
        if (!newFile->nameReplace(log.path, movedAside, block))
            throw FileErrors::cannotCreate(newFile->noteFolder());
    }

    void renameOver(const QByteArray &block, qint64 copied, QString &told)
    {
        const int folder = log.folder.get();
        const QByteArray second = newFile->name() + LogFiles::OldLogSuffix;
        noteReplace(second, block);
        if (UnixFile::retrying([&] { return ::linkat(folder, log.name.constData(), folder, second.constData(), 0); })
            != 0) {
            // No second name after all (or the log has as many as it may):
            // the old log is renamed aside instead.
            if (errno == EPERM || errno == EMLINK || errno == EOPNOTSUPP || errno == ENOSYS)
                return renameAsideThenOver(block, copied, told);
            throw FileErrors::cannotCreate(log.shownPath);
        }
        const auto giveUpSecondName = [&](const RepairError &error) {
            if (!removeName(log, second))
                newFile->leaveToStart();
            throw error;
        };
        // A newer log renamed over the log just before keeps the log's name.
        if (!reachesLogRead(log, second, swap.numbersPerName))
            giveUpSecondName(FileErrors::readError());
        // The second name moved the old log's change time: from here on that
        // is the one compared. A write since the last look shows here too.
        if (changeWatch && !changeWatch->rebase(log.file.get()))
            giveUpSecondName(writerSeenError());
        // A newer log renamed over the log since the second name was given
        // keeps the log's name: looked at last, as close to the rename as
        // can be.
        if (!reachesLogRead(log, log.name, swap.numbersPerName))
            giveUpSecondName(FileErrors::readError());
        if (UnixFile::retrying([&] {
                return ::renameat(folder, newFile->name().constData(), folder, log.name.constData());
            }) != 0) {
            giveUpSecondName(FileErrors::cannotCreate(log.shownPath));
        }
        // The new file's name went with the rename; the old log's second
        // name stays noted until it goes.
        newFile->renamedAway(second);
        settleOldLog(second, block, copied, told);
    }

    // Where names cannot be linked. For the moment between the renames the
    // log has no name; a chat client that makes the log anew then keeps its
    // own, and the old log stays aside for the user.
    void renameAsideThenOver(const QByteArray &block, qint64 copied, QString &told)
    {
        const QByteArray aside = newFile->name() + LogFiles::OldLogSuffix;
        noteReplace(aside, block);
        if (!renameIfFree(log, log.name, aside))
            throw FileErrors::cannotCreate(log.shownPath);
        // A newer log renamed over the log just before goes back to its name.
        if (!reachesLogRead(log, aside, swap.numbersPerName)) {
            if (!renameIfFree(log, aside, log.name)) {
                newFile->forgetName();
                throw FileErrors::oldBytesKeptAt(FileErrors::readError().text(), shownPathOf(aside));
            }
            throw FileErrors::readError();
        }
        if (!renameIfFree(log, newFile->name(), log.name)) {
            // Another file has the log's name now: it stays. The old log is
            // put back only where its name is still free.
            if (renameIfFree(log, aside, log.name))
                throw FileErrors::cannotCreate(log.shownPath);
            throw FileErrors::oldBytesKeptAt(FileErrors::cannotCreate(log.shownPath).text(), shownPathOf(aside));
        }
        newFile->renamedAway(aside);
        settleOldLog(aside, block, copied, told);
    }

    QString shownPathOf(const QByteArray &name) const
    {
        return FileNameBytes::decode(UnixFile::folderOf(log.path) + '/' + name);
    }

    // Once the new file has the log's name, the old log, now under `aside`,
    // goes only where no one wrote it since it was read. Under a lease, a
    // program that waits to open it is given the old log back while the new
    // file is still this program's alone. Without one, the new file keeps
    // the name, which is the user's log now: what another program appended
    // to the old log is added at its end; anything else it wrote is kept
    // under `aside`, which the user is told of.
    void settleOldLog(const QByteArray &aside, const QByteArray &block, qint64 copied, QString &told)
    {
        if (held()) {
            if (!readWatch->writerWaiting()) {
                removeAside(aside);
                return;
            }
            if (UnixFile::retrying([&] {
                    return ::renameat(log.folder.get(), aside.constData(), log.folder.get(), log.name.constData());
                }) == 0) {
                newFile->forgetName();
                throw FileErrors::readError();
            }
            keepAside(aside, told);
            return;
        }
        // The rename moved the old log's change time: its length and
        // last-write time tell from here on. Where the file system does not
        // answer, a start tells by the bytes whether the old log may go.
        const bool heldOpen = heldOpenForWriting(log.info, false);
        const std::optional<bool> moved = changeWatch->lengthOrTimeMoved(log.file.get());
        if (!moved) {
            newFile->leaveToStart();
            return;
        }
        if (!heldOpen && (!*moved || appendedToNewFile(block, copied))) {
            removeAside(aside);
            return;
        }
        keepAside(aside, told);
    }

    void removeAside(const QByteArray &aside)
    {
        if (removeName(log, aside))
            newFile->forgetName();
        else
            newFile->leaveToStart();
    }

    void keepAside(const QByteArray &aside, QString &told)
    {
        told = FileErrors::keptAside(shownPathOf(aside));
        newFile->forgetName();
    }

    // The old log is its bytes as read followed by what another program
    // appended since, and the new file is still what this repair wrote:
    // those bytes are added to the new file's end. False where either is
    // otherwise, or the bytes cannot be added whole.
    bool appendedToNewFile(const QByteArray &block, qint64 copied)
    {
        const int old = log.file.get();
        const int repaired = newFile->fd();
        const qint64 oldSize = sizeAsFileSystemSays(old);
        const qint64 written = block.size() + copied;
        if (oldSize <= copied || sizeAsFileSystemSays(repaired) != written
            || !sameBytes(old, 0, repaired, block.size(), copied)) {
            return false;
        }
        const qint64 added = copyToEnd(old, copied, repaired, written, {});
        return added == oldSize - copied && UnixFile::sync(repaired) && sizeAsFileSystemSays(old) == oldSize
            && sizeAsFileSystemSays(repaired) == written + added && !heldOpenForWriting(log.info, false);
    }
};

} // namespace

std::unique_ptr<LogFiles::Log> LogFiles::openLog(const QString &path, const Turn &turn)
{
    auto opened = std::make_unique<LinuxLog>();
    FoundLog &log = opened->log;
    log.shownPath = path;
    const QByteArray given = FileNameBytes::encode(path);
    if (given.isEmpty() || !FileNameBytes::isFaithful(path))
        throw FileErrors::cannotOpen(path);
    // Where another instance replaced the log while this one waited, the new
    // file under its name is the log: it is opened again, a few times at most.
    const Clock::time_point deadline = turnDeadline();
    bool reached = false;
    for (int attempt = 0; attempt < 10 && !reached; ++attempt)
        reached = openAtTurn(log, given, deadline, turn);
    if (!reached)
        throw FileErrors::readError();
    if (turn.settle) {
        turn.settle(FileNameBytes::decode(log.path), opened->identity());
        // Put back, perhaps: the log as it is now is the one repaired.
        if (::fstat(log.file.get(), &log.info) != 0)
            throw FileErrors::readError();
    }
    // Asked before anything is written: a chat client that still records the
    // log holds it open for writing.
    opened->readWatch.emplace(log.file.get(), WriterWatch::Kind::Read);
    if (opened->readWatch->answer() == WriterWatch::Answer::HeldOpen
        || (!opened->readWatch->hasLease() && heldOpenForWriting(log.info, true))) {
        throw FileErrors::cannotOpen(path);
    }
    if (!opened->readWatch->hasLease())
        opened->changeWatch.emplace(log.info, log.file.get());
    return opened;
}

LogFiles::Allocated LogFiles::allocate(BackupFiles::Native file, qint64 from, qint64 to)
{
    if (UnixFile::retrying([&] { return ::fallocate(int(file), 0, from, to - from); }) == 0)
        return Allocated::Yes;
    return errno == EOPNOTSUPP || errno == ENOSYS ? Allocated::Unsupported : Allocated::Failed;
}
