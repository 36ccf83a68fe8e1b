#include "LogRewrite.h"

#include "FileErrors.h"
#include "InPlaceBackup.h"
#include "LogFiles.h"
#include "RewriteSteps.h"
#include "SameBytes.h"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>

using BackupFiles::Native;
using LogFiles::Others;
using RewriteSteps::Step;

namespace {

// Another program waits to write the log: the rewrite in place gives way.
struct WriterWaiting
{
};

// Another program wrote the log other than by appending: what it wrote stays.
struct WrittenByAnother
{
    // This repair's lengthening stays inside the log, between that
    // program's bytes and what followed them.
    bool lengtheningLeftInside = false;
};

// Another file now has the log's name: the file under repair is this
// program's alone again.
struct NameTaken
{
};

qint64 sizeOf(Native file)
{
    const std::optional<BackupFiles::Identity> now = BackupFiles::identify(file);
    if (!now)
        throw FileErrors::readError();
    return now->size;
}

// The log holds `bytes` at `from`: this repair's lengthening, say, and no
// one's append. With `endsThere`, nothing follows.
bool holdsAt(Native file, qint64 from, const QByteArray &bytes, bool endsThere = true)
{
    const qint64 size = sizeOf(file);
    const qint64 end = from + bytes.size();
    if (endsThere ? size != end : size < end)
        return false;
    QByteArray there(bytes.size(), Qt::Uninitialized);
    const qint64 got = BackupFiles::readAt(file, there.data(), there.size(), from);
    if (got < 0)
        throw FileErrors::readError();
    return got == there.size() && there == bytes;
}

// Some of this repair's lengthening is still past the log's old end.
// Where the log cannot be looked at, it may be.
bool lengtheningThere(Native file, qint64 oldSize, const QByteArray &lengthening)
{
    try {
        const qint64 there = std::min<qint64>(sizeOf(file) - oldSize, lengthening.size());
        return there > 0 && holdsAt(file, oldSize, lengthening.left(there), false);
    } catch (const RepairError &) {
        return true;
    }
}

// Where nothing watches the log: lengthens it by appending `end`, the
// repaired log's own last bytes, as another program appends, so that they
// land wherever the log ends at that moment. Where that is its old end, the
// log is as long as the repaired log will be, and what is appended later
// follows. Where another program appended or saved anew just before, they
// land after its bytes: they are taken off again where they are still the
// last in the log, and the log is that program's as it left it. False where
// the system cannot append so.
bool lengthenByAppending(Native file, qint64 oldSize, const QByteArray &end)
{
    const LogFiles::Appended appended = LogFiles::appendAtEnd(file, end);
    if (appended == LogFiles::Appended::Unsupported)
        return false;
    if (appended == LogFiles::Appended::Yes && holdsAt(file, oldSize, end, false))
        return true;
    const qint64 size = sizeOf(file);
    if (appended == LogFiles::Appended::Failed) {
        // Some of them may have landed at the old end: taken off.
        const qint64 landed = size - oldSize;
        if (landed > 0 && landed <= end.size() && holdsAt(file, oldSize, end.left(landed)))
            BackupFiles::resize(file, oldSize);
        throw FileErrors::writeError();
    }
    // They landed after another program's bytes: taken off where they are
    // still the last in the log.
    const bool takenOff = size >= end.size() && holdsAt(file, size - end.size(), end) && sizeOf(file) == size
        && BackupFiles::resize(file, size - end.size());
    throw WrittenByAnother{!takenOff};
}

// Makes the log as long as the repaired log will be, never shorter: what
// another program appended just before stays. An allocation lengthens and
// never cuts, and finds a full disk before anything is moved; where the file
// system has none, the length is looked at just before the cut that
// lengthens.
void lengthen(Native file, qint64 oldSize, qint64 newSize)
{
    if (newSize == oldSize)
        return;
    switch (LogFiles::allocate(file, oldSize, newSize)) {
    case LogFiles::Allocated::Yes:
        return;
    case LogFiles::Allocated::Failed:
        throw FileErrors::writeError();
    case LogFiles::Allocated::Unsupported:
        break;
    }
    if (sizeOf(file) != oldSize)
        throw WrittenByAnother();
    if (!BackupFiles::resize(file, newSize))
        throw FileErrors::writeError();
}

// Takes back a lengthening this repair made (`lengthening`: the bytes it
// put past the old end), where the log holds nothing else past its old end.
// False where another program appended, or the log could not be looked at
// or cut.
bool cutBackLengthening(Native file, qint64 oldSize, const QByteArray &lengthening)
{
    const std::optional<BackupFiles::Identity> now = BackupFiles::identify(file);
    if (!now)
        return false;
    if (now->size == oldSize)
        return true;
    try {
        if (now->size < oldSize || now->size > oldSize + lengthening.size()
            || !holdsAt(file, oldSize, lengthening.left(now->size - oldSize))) {
            return false;
        }
    } catch (const RepairError &) {
        return false;
    }
    return BackupFiles::resize(file, oldSize);
}

// Lengthens the log, writes the block at its head and moves the old bytes
// after it from the copy in the state folder, then flushes. On any failure,
// of any kind, the old bytes go back, or stay in the state folder for the
// next start and the message says where.
void rewriteInPlace(LogFiles::Log &log, const QString &path, const QByteArray &block, const QString &stateFolder,
                    const CopyProgress &progress)
{
    const Native file = log.openForRewrite();
    const BackupFiles::Identity identity = log.identity();

    // The bytes are copied twice, to the state folder and back: both count.
    const auto reportCopy = progressFrom(0, 2 * identity.size + block.size(), progress);
    InPlaceBackup backup(stateFolder, file, log.recordedPath(), identity, block, [&](qint64 done) {
        if (reportCopy)
            reportCopy(done);
        if (log.others() == Others::WriterWaiting)
            throw FileErrors::readError();
        log.refuseIfWrittenMeanwhile();
    });
    RewriteSteps::reached(Step::BackupMade);
    // Until the log is lengthened nothing of it is written: any change since
    // it was read stops the repair, the log as the other program left it.
    log.checkUnchanged(backup.size());
    const qint64 oldSize = backup.size();
    const qint64 newSize = oldSize + block.size();
    const qint64 total = 2 * oldSize + block.size();

    // Whether the log's own bytes have been written over, and whether it is
    // the repaired log.
    bool blockWritten = false;
    bool moved = false;
    // What this repair puts past the old end to lengthen the log.
    QByteArray lengthening(newSize - oldSize, '\0');
    // Where nothing watches: the log's length and last-write time as this
    // repair last saw them, its own writes included. A write since that
    // changed the time but not the length is another program's, inside the
    // log. (Seen where the kernel stamps it apart from this repair's last
    // write: a later clock tick, or Linux 6.13's fine stamps.)
    std::optional<BackupFiles::Identity> seen;
    const auto noteOwnWrite = [&] {
        if (seen && !(seen = BackupFiles::identify(file)))
            throw FileErrors::readError();
    };
    // Looked at between pieces. Where nothing watches, another program is
    // seen by what it changes: the log's length (longer: appended after the
    // repaired bytes, and kept; shorter: cut), the time it was last written
    // with its length unchanged, its first bytes (the block) and which file
    // its name reaches.
    const auto lookForWriters = [&] {
        switch (log.others()) {
        case Others::HeldOff:
        case Others::NoneWaiting:
            return;
        case Others::WriterWaiting:
            throw WriterWaiting();
        case Others::Unwatched:
            break;
        }
        const std::optional<BackupFiles::Identity> now = BackupFiles::identify(file);
        if (!now)
            throw FileErrors::readError();
        if (seen && now->lastWrite != seen->lastWrite && now->size == seen->size)
            throw WrittenByAnother();
        if (seen)
            seen = now;
        if (now->size < newSize)
            throw WrittenByAnother();
        if (blockWritten) {
            QByteArray head(block.size(), Qt::Uninitialized);
            const qint64 got = BackupFiles::readAt(file, head.data(), head.size(), 0);
            if (got < 0)
                throw FileErrors::readError();
            if (got != head.size() || head != block)
                throw WrittenByAnother();
        }
        if (!log.nameReachesLog())
            throw NameTaken();
    };
    const auto reportMove = progressFrom(oldSize + block.size(), total, progress);
    // After a failure: the old bytes go back, or stay in the state folder
    // for the next start, and the message names them only while the log is
    // neither its old self nor repaired.
    const auto putBackOrKeep = [&](const QString &error) {
        if (!blockWritten) {
            // Still the log's own bytes: only this repair's lengthening is
            // taken back, and nothing another program appended. Where it
            // cannot be cut back now, a start does it, and the message says
            // where the old bytes are meanwhile.
            if (!cutBackLengthening(file, oldSize, lengthening)) {
                backup.keep();
                throw FileErrors::oldBytesKeptAt(error, backup.copyPath());
            }
            backup.discard();
            return;
        }
        backup.putBackOrKeep(file, error, moved);
    };

    backup.logWritten();
    try {
        // Where nothing watches, lengthened by appending the repaired log's
        // last bytes, so that another program's write just before is told
        // from the lengthening and left as it was; else by zeros.
        const bool unwatched = log.others() == Others::Unwatched;
        bool appended = false;
        if (unwatched)
            seen = BackupFiles::identify(file);
        if (unwatched && newSize > oldSize) {
            const QByteArray end = InPlaceBackup::lengtheningBytes(backup.copy(), block, oldSize);
            if (end.size() != newSize - oldSize)
                throw FileErrors::readError();
            lengthening = end;
            appended = lengthenByAppending(file, oldSize, end);
            if (!appended)
                lengthening = QByteArray(newSize - oldSize, '\0');
        }
        if (!appended)
            lengthen(file, oldSize, newSize);
        noteOwnWrite();
        RewriteSteps::reached(Step::Lengthened);
        // Looked at again: an append between the last look and the
        // lengthening, a save over the log, or a write inside it, which the
        // lengthening's own time would hide: the old bytes are read once
        // more against their copy. An append after the lengthening lies past
        // the repaired bytes, and stays.
        if (unwatched
            && (!holdsAt(file, oldSize, lengthening, false) || !sameBytes(file, 0, backup.copy(), 0, oldSize))) {
            throw WrittenByAnother();
        }
        lookForWriters();
        blockWritten = true;
        if (!BackupFiles::writeAt(file, block, 0))
            throw FileErrors::writeError();
        noteOwnWrite();
        RewriteSteps::reached(Step::BlockWritten);
        // Looked at just before each piece is written too, once it is read:
        // what another program does in between is seen before the piece
        // lands on it, not after.
        const qint64 copied = BackupFiles::copyToEnd(
            backup.copy(), 0, file, block.size(),
            [&](qint64 done) {
                noteOwnWrite();
                if (reportMove)
                    reportMove(done);
                RewriteSteps::reached(Step::PieceMoved);
                lookForWriters();
            },
            lookForWriters);
        if (copied != oldSize)
            throw FileErrors::readError();
        if (!BackupFiles::flush(file))
            throw FileErrors::writeError();
        RewriteSteps::reached(Step::Flushed);
        lookForWriters();
        moved = true;
    } catch (const WriterWaiting &) {
        // The program waits in its open() until the log is let go: it then
        // writes to the old bytes.
        putBackOrKeep(FileErrors::readError().text());
        throw FileErrors::readError();
    } catch (const WrittenByAnother &written) {
        if (!blockWritten) {
            // Changed before anything was moved: the old bytes are still in
            // the log, followed by what was appended, or replaced by what was
            // saved. A lengthening of this repair's goes again where nothing
            // but it is past the old end.
            const bool cutBack = cutBackLengthening(file, oldSize, lengthening);
            const bool oursLeft
                = written.lengtheningLeftInside || (!cutBack && lengtheningThere(file, oldSize, lengthening));
            backup.discard();
            // Where nothing watches, the log is then as that program left
            // it, with nothing of this repair's: refused as a log held open
            // is, as before the copy.
            if (log.others() == Others::Unwatched && !oursLeft)
                throw FileErrors::cannotOpen(path);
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
    } catch (...) {
        // Whatever stopped it, a log left half moved would be lost.
        putBackOrKeep(FileErrors::writeError().text());
        throw;
    }
    // Until the record is marked done, a start would put the old bytes back:
    // the repair is undone now instead, and said so.
    if (!backup.complete()) {
        backup.putBackOrKeep(file, FileErrors::writeError().text(), true);
        throw FileErrors::writeError();
    }
    RewriteSteps::reached(Step::Completed);
    log.letOthersIn();
    if (progress)
        progress(total, total);
}

} // namespace

void prependToFile(const QString &path, const QByteArray &block, const QString &stateFolder,
                   const CopyProgress &progress)
{
    LogFiles::Turn turn;
    turn.waiting = [&] {
        if (progress)
            progress(0, WaitingForTurn);
    };
    turn.settle = [&](const QString &recordedPath) {
        const QString pending = settleInterruptedRewritesOf(stateFolder, recordedPath);
        if (!pending.isEmpty())
            throw FileErrors::oldBytesKeptAt(FileErrors::cannotCreate(path).text(), pending);
    };
    const std::unique_ptr<LogFiles::Log> log = LogFiles::openLog(path, turn);
    if (log->chooseMethod(stateFolder) == LogFiles::Method::NewFile
        && log->replaceByNewFile(block, progress) == LogFiles::Replaced::Yes) {
        return;
    }
    rewriteInPlace(*log, path, block, stateFolder, progress);
}
