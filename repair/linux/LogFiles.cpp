#include "LogFiles.h"

#include "ByteCopy.h"
#include "ChangeWatch.h"
#include "ExtendedAttributes.h"
#include "FileErrors.h"
#include "FileNameBytes.h"
#include "NewFile.h"
#include "OpenWriters.h"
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
#include <sys/uio.h>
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
//   its folder takes no new file                          in place
//   a new file cannot be given its owner and group        in place
//   a new file cannot be given its extended attributes    in place
//   and ACLs
//   the file system cannot exchange two names (FUSE       a new file put in its place by a
//   homes), asked before the new file is written where    rename, the old log kept under a
//   it makes no unnamed file, else found at the end       second name until the lease (or
//                                                         what the old log shows) says no
//                                                         one wrote it meanwhile; where
//                                                         it takes no second name either,
//                                                         in place
//   otherwise                                             a new file put in its place
//
// The new file is the fast and common way; in place is slower, since the old
// bytes are first copied to the user's state folder so that a failure or a
// crash part-way can put them back.
//
// Either way the log must be left to no one else from the moment its bytes
// are read until the repair is reported: what another program writes
// meanwhile must never be lost. Other instances of this program wait for one
// another by a lock on the log, for a bounded time. Other programs are seen
// by a lease (WriterWatch): the one that opens the log for writing waits in
// its open()
// while the repair either finishes or, in place, puts the old bytes back,
// and then writes to the log as it was.
//
// Where no lease is to be had (leases off, NFS, SMB, FUSE homes), a new file
// still takes the log's place: the log itself is never written, so nothing
// another program writes to it can be written over. Such a program is seen
// by what it changes (ChangeWatch: the log's length and the time it was last
// written, at every chunk and before the names move) and, at the start and
// once the names moved, by this machine's processes that hold the log open
// for writing (OpenWriters.h). Seen before the names move: refused as a log
// held open, the log as that program left it. Seen after: the names move
// back, and the same. A program on another machine that holds
// the log open is not seen, nor one that opens it in the moment between the
// look after the names moved and the old log's removal; where names cannot
// be exchanged, a newer log that another program renames over the log in
// the moment before the new file is renamed over it is lost, as it would be
// to a second such save.
//
// In place without a lease (a log with other hard links), another program
// is seen by what it changes while the old bytes are copied aside (as
// above: refused). The log is then made as long as it will be by appending
// the repaired log's own last bytes as another program appends: an append
// or a save just before lands before them, which are taken off again, and
// the log is refused as above. Once lengthened, the old bytes are read again
// against their copy; before and after every piece written, the log's
// length, the time it was last written where its length stayed, its first
// bytes (the block) and which file its name reaches are looked at. What is
// appended after the lengthening lands past the repaired bytes, where the
// move never writes, and stays: the repair then succeeds. Any other change
// (a save over the log, a cut, a write inside it) stops the move at once
// and is left as that program wrote it; the old bytes stay in the state
// folder and the message says where. Not seen in place without a lease: a
// write inside the log's length in the clock tick of one of the repair's
// own writes (kernels before 6.13 stamp both alike), and a save or a cut in
// the moment between a look and the write that follows it.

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
// Where the file system takes no lock (some network mounts), the checks
// still see the other repair's change. The wait is bounded: another program
// may hold such a lock for as long as it likes. False once it has passed.
bool lockLog(int fd, Clock::time_point deadline, const std::function<void()> &waiting)
{
    for (int interrupted = 0;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        // A lock that keeps failing otherwise is one the file system does not
        // take: the checks alone keep the log whole then.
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

bool nameReaches(const FoundLog &log, const struct stat &expected)
{
    return nameHolds(log, log.name, expected);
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
    return nameReaches(log, log.info);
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
    struct statx now {};
    if (::statx(log.file.get(), "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_NLINK, &now) != 0
        || !(now.stx_mask & STATX_NLINK)) {
        return log.info.st_nlink > 1;
    }
    return now.stx_nlink > 1;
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
    if (::fstat(fd, &now) != 0 || !UnixFile::sameFile(expected, now) || !nameReaches(log, expected))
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

bool exchangeNames(const FoundLog &log, const QByteArray &other)
{
    return UnixFile::retrying([&] {
               return ::renameat2(log.folder.get(), other.constData(), log.folder.get(), log.name.constData(),
                                  RENAME_EXCHANGE);
           })
        == 0;
}

bool exchangeUnsupported(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// How the new file takes the log's place: by an exchange of the two names;
// where the file system has none (FUSE homes), by a rename over the log, the
// old log kept under a second name meanwhile; or not at all.
enum class Swap { Exchange, LinkAndRename, None };

// Asked with the new file's name and an empty file beside it before a byte is
// written: where names cannot be swapped at all, the log is rewritten in place
// at once rather than after a whole new file crossed the network. Where the
// question cannot be asked, the exchange at the end tells. The new file keeps
// its name either way.
Swap swapOf(const FoundLog &log, NewFile &newFile)
{
    const QByteArray probe = newFile.name() + ExchangeProbeSuffix;
    const int folder = log.folder.get();
    if (!Fd(UnixFile::retrying([&] {
            return ::openat(folder, probe.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        })).isOpen()) {
        return Swap::Exchange;
    }
    const auto removeProbe = qScopeGuard([&] { ::unlinkat(folder, probe.constData(), 0); });
    const auto exchange = [&] {
        return UnixFile::retrying([&] {
                   return ::renameat2(folder, newFile.name().constData(), folder, probe.constData(), RENAME_EXCHANGE);
               })
            == 0;
    };
    if (exchange()) {
        // Back, so that the new file has the name its note gives it. Where
        // even that fails the new file goes: the log is rewritten in place.
        return exchange() ? Swap::Exchange : Swap::None;
    }
    if (!exchangeUnsupported(errno))
        return Swap::Exchange;
    const QByteArray second = newFile.name() + OldLogSuffix;
    if (UnixFile::retrying([&] { return ::linkat(folder, probe.constData(), folder, second.constData(), 0); }) != 0)
        return Swap::None;
    ::unlinkat(folder, second.constData(), 0);
    return Swap::LinkAndRename;
}

enum class Placed { Done, NoExchange };

// How another program is seen as the names move, and what the user is told
// where they move back for it.
struct WriterAtMove
{
    std::function<bool()> seen;
    RepairError told;
};

// Where names cannot be exchanged: the old log gets a second name first, so
// that it keeps one once the new file is renamed over the log, and goes back
// to the log's name where a program was seen writing it meanwhile.
Placed renameInPlace(FoundLog &log, NewFile &newFile, const WriterAtMove &writer)
{
    const int folder = log.folder.get();
    const QByteArray second = newFile.name() + OldLogSuffix;
    if (UnixFile::retrying([&] { return ::linkat(folder, log.name.constData(), folder, second.constData(), 0); }) != 0)
        return Placed::NoExchange;
    // A newer log renamed over the log just before: it keeps the log's name.
    if (!nameHolds(log, second, log.info)) {
        ::unlinkat(folder, second.constData(), 0);
        throw FileErrors::readError();
    }
    if (UnixFile::retrying([&] {
            return ::renameat(folder, newFile.name().constData(), folder, log.name.constData());
        }) != 0) {
        ::unlinkat(folder, second.constData(), 0);
        throw FileErrors::cannotCreate(log.shownPath);
    }
    // The new file's name went with the rename; the old log's second name
    // stays noted until it goes.
    newFile.renamedAway(second);
    if (writer.seen()) {
        if (UnixFile::retrying([&] { return ::renameat(folder, second.constData(), folder, log.name.constData()); })
            != 0) {
            const QString kept = FileNameBytes::decode(UnixFile::folderOf(log.path) + '/' + second);
            newFile.forgetName();
            throw FileErrors::oldBytesKeptAt(FileErrors::readError().text(), kept);
        }
        newFile.forgetName();
        throw writer.told;
    }
    return Placed::Done;
}

// Puts the new file in the log's place. An exchange of the two names rather
// than a rename over the log: until the old log has no name, a program that
// opened it just before is seen by the lease, and the exchange undone, so
// that it writes to the log it opened. A file system that cannot exchange
// names leaves the log as it was (NoExchange): a rename over the log would
// leave such a program writing to a file no one can find, unless the old log
// keeps a second name meanwhile (Swap::LinkAndRename).
Placed putInPlace(FoundLog &log, NewFile &newFile, const WriterAtMove &writer, Swap swap)
{
    if (!newFile.giveName())
        throw FileErrors::cannotCreate(log.shownPath);
    newFile.close();
    if (swap == Swap::LinkAndRename) {
        if (renameInPlace(log, newFile, writer) == Placed::NoExchange)
            return Placed::NoExchange;
    } else {
        if (!exchangeNames(log, newFile.name())) {
            if (exchangeUnsupported(errno))
                return Placed::NoExchange;
            throw FileErrors::cannotCreate(log.shownPath);
        }
        // Now under the temporary name, the old log is found by no new open;
        // the new file keeps its name. What remains: a program that had found
        // the old log by its name, but not yet opened it, before the
        // exchange, and opens it after this look, when it has no name (a few
        // system calls' time).
        // What the exchange took from the log's name must be the log read: a
        // newer log renamed over it just before would otherwise go with the
        // temporary name.
        const bool newerLog = !nameHolds(log, newFile.name(), log.info);
        if (newerLog || writer.seen()) {
            if (!exchangeNames(log, newFile.name())) {
                // The new file keeps the log's name; the old one, and what the
                // waiting program writes to it, stays under the temporary
                // name, which no start removes and the message names.
                const QString kept = FileNameBytes::decode(UnixFile::folderOf(log.path) + '/' + newFile.name());
                newFile.forgetName();
                throw FileErrors::oldBytesKeptAt(FileErrors::readError().text(), kept);
            }
            if (newerLog)
                throw FileErrors::readError();
            throw writer.told;
        }
    }
    // The old log's temporary name goes, and with it the old log.
    if (UnixFile::retrying([&] { return ::unlinkat(log.folder.get(), newFile.name().constData(), 0); }) == 0)
        newFile.forgetName();
    else
        newFile.leaveToStart();
    // The exchange reaches the disk before the repair is reported: without
    // this a power cut some seconds later can bring the old log back. Where
    // the folder cannot be synced the log is repaired all the same, and is
    // as durable as the file system makes names by itself.
    UnixFile::syncFolder(UnixFile::folderOf(log.path));
    return Placed::Done;
}

class LinuxLog final : public LogFiles::Log
{
public:
    FoundLog log;
    std::optional<WriterWatch> readWatch;
    std::optional<WriterWatch> writeWatch;
    // Where no lease is had: what another program's write would change.
    std::optional<ChangeWatch> changeWatch;
    std::optional<NewFile> newFile;
    Swap swap = Swap::Exchange;
    Fd rewritten;

    QString recordedPath() const override { return FileNameBytes::decode(log.path); }

    BackupFiles::Identity identity() const override
    {
        BackupFiles::Identity identity;
        identity.volume = quint64(log.info.st_dev);
        identity.index = quint64(log.info.st_ino);
        identity.size = log.info.st_size;
        identity.regular = true;
        return identity;
    }

    // Decides, and for a new file makes it beside the log.
    LogFiles::Method chooseMethod(const QString &stateFolder) override
    {
        refuseReadOnly(log);
        if (hasOtherNames(log) || stickyFolderForbidsRename(log))
            return LogFiles::Method::InPlace;
        newFile.emplace(log.folder.get(), UnixFile::folderOf(log.path), 0600, stateFolder);
        if (newFile->isOpen() && !newFile->name().isEmpty())
            swap = swapOf(log, *newFile);
        if (!newFile->isOpen() || !giveIdentity(log.file.get(), log.info, newFile->fd()) || swap == Swap::None) {
            newFile.reset();
            return LogFiles::Method::InPlace;
        }
        return LogFiles::Method::NewFile;
    }

    LogFiles::Replaced replaceByNewFile(const QByteArray &block, const CopyProgress &progress) override
    {
        if (replaceByRename(block, progress))
            return LogFiles::Replaced::Yes;
        newFile.reset();
        return LogFiles::Replaced::LogUntouched;
    }

    BackupFiles::Native openForRewrite() override
    {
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
        ::checkUnchanged(log, rewritten.get(), log.info, log.info.st_size, writerSeenError());
        // Refused where someone opened the log since the lease was first
        // asked for, or only reads it: the rewrite then looks at what changes.
        writeWatch.emplace(rewritten.get(), WriterWatch::Kind::Write);
        ::checkUnchanged(log, rewritten.get(), log.info, log.info.st_size, writerSeenError());
        return rewritten.get();
    }

    // Asked last before the log is first written: where no lease watches
    // it, a program of this machine that opened it for writing meanwhile
    // (while its old bytes were copied aside) is refused as at the start.
    void checkUnchanged(qint64 size) override
    {
        // The slow look at the processes first: the look at the log itself
        // ends just before the log is lengthened.
        if (!leasedForRewrite() && heldOpenForWriting(log.info, false))
            throw FileErrors::cannotOpen(log.shownPath);
        if (changeWatch && !leasedForRewrite() && changeWatch->writtenAsFileSystemSays(rewritten.get()))
            throw FileErrors::cannotOpen(log.shownPath);
        ::checkUnchanged(log, rewritten.get(), log.info, size, writerSeenError());
    }

    void refuseIfWrittenMeanwhile() override
    {
        if (changeWatch && !leasedForRewrite() && changeWatch->written(rewritten.get()))
            throw FileErrors::cannotOpen(log.shownPath);
    }

    bool leasedForRewrite() const { return writeWatch && writeWatch->hasLease(); }

    LogFiles::Others others() override
    {
        if (!leasedForRewrite())
            return LogFiles::Others::Unwatched;
        if (writeWatch->writerWaiting())
            return LogFiles::Others::WriterWaiting;
        return writeWatch->hasLease() ? LogFiles::Others::NoneWaiting : LogFiles::Others::Unwatched;
    }

    bool nameReachesLog() override { return nameReaches(log, log.info); }

    void letOthersIn() override
    {
        if (writeWatch)
            writeWatch->release();
    }

private:
    enum class Look {
        // After a piece copied: the cached answer.
        Piece,
        // Before the names move: the file system's own answer.
        BeforeMove,
        // Once they moved, before the old log goes: the processes of this
        // machine too. A program that holds the old log then held it before
        // as well, so this one look at the processes covers both.
        AfterMove,
    };

    // Whether another program writes the log, or waits to: as the lease says,
    // or where there is none, as what it writes shows.
    bool writerSeen(Look look)
    {
        if (readWatch->hasLease())
            return readWatch->writerWaiting();
        switch (look) {
        case Look::Piece:
            return changeWatch->written(log.file.get());
        case Look::BeforeMove:
            return changeWatch->writtenAsFileSystemSays(log.file.get());
        case Look::AfterMove:
            break;
        }
        return changeWatch->writtenOrHeld(log.file.get());
    }

    // Without a lease, a program seen writing the log is told as one that
    // holds it open: nothing of the log was written, and it is the log that
    // program left.
    RepairError writerSeenError() const
    {
        return changeWatch ? FileErrors::cannotOpen(log.shownPath) : FileErrors::readError();
    }

    // False where the file system cannot exchange names: the log is as it was.
    bool replaceByRename(const QByteArray &block, const CopyProgress &progress)
    {
        // Written between the look at the log and the lease.
        ::checkUnchanged(log, log.file.get(), log.info, log.info.st_size, writerSeenError());
        const int temporary = newFile->fd();
        if (!UnixFile::writeAllAt(temporary, block.constData(), block.size(), 0))
            throw FileErrors::writeError();
        const qint64 total = block.size() + log.info.st_size;
        const auto report = progressFrom(block.size(), total, progress);
        const qint64 copied = copyToEnd(log.file.get(), 0, temporary, block.size(), [&](qint64 done) {
            if (report)
                report(done);
            if (writerSeen(Look::Piece))
                throw writerSeenError();
        });
        if (!giveIdentity(log.file.get(), log.info, temporary))
            throw FileErrors::writeError();
        if (!UnixFile::sync(temporary))
            throw FileErrors::writeError();
        if (writerSeen(Look::BeforeMove))
            throw writerSeenError();
        ::checkUnchanged(log, log.file.get(), log.info, copied, writerSeenError());
        const WriterAtMove writer{[this] { return writerSeen(Look::AfterMove); }, writerSeenError()};
        if (putInPlace(log, *newFile, writer, swap) == Placed::NoExchange)
            return false;
        readWatch->release();
        releaseInBackground(std::move(log.file));
        if (progress)
            progress(block.size() + copied, block.size() + copied);
        return true;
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
        turn.settle(FileNameBytes::decode(log.path));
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
        opened->changeWatch.emplace(log.info);
    return opened;
}

LogFiles::Allocated LogFiles::allocate(BackupFiles::Native file, qint64 from, qint64 to)
{
    if (UnixFile::retrying([&] { return ::fallocate(int(file), 0, from, to - from); }) == 0)
        return Allocated::Yes;
    return errno == EOPNOTSUPP || errno == ENOSYS ? Allocated::Unsupported : Allocated::Failed;
}

LogFiles::Appended LogFiles::appendAtEnd(BackupFiles::Native file, const QByteArray &bytes)
{
    struct iovec piece {const_cast<char *>(bytes.constData()), size_t(bytes.size())};
    // The offset is not used with RWF_APPEND; 0 leaves the file position as it is.
    const ssize_t written = UnixFile::retrying([&] { return ::pwritev2(int(file), &piece, 1, 0, RWF_APPEND); });
    if (written == bytes.size())
        return Appended::Yes;
    // Kernels before 4.16 know no RWF_APPEND.
    if (written < 0 && (errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS))
        return Appended::Unsupported;
    return Appended::Failed;
}
