#include "LogRewrite.h"

#include "FileErrors.h"
#include "InPlaceBackup.h"
#include "LogFiles.h"
#include "LeftoverNote.h"
#include "RewriteSteps.h"

#include <memory>
#include <new>

using BackupFiles::Native;
using LogFiles::Others;
using RewriteSteps::Step;

namespace {

struct OthersWaiting
{
};

// Makes the log as long as the repaired log will be. An allocation finds a
// full disk before anything is moved; where the file system has none, the
// log is lengthened by a cut. Held against writers, the log has no bytes
// but its own past its old end.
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
    if (!BackupFiles::resize(file, newSize))
        throw FileErrors::writeError();
}

// Copies the old bytes to the state folder, lengthens the log, writes the
// block at its head and moves the old bytes after it from the copy, then
// flushes. A program that asks to open the log meanwhile waits until the log
// is its old self again or repaired: where one waits, the old bytes go back
// and the rewrite gives way. On any failure the old bytes go back, or stay
// in the state folder for the next start and the message says where.
void rewriteInPlace(LogFiles::Log &log, const QByteArray &block, const QString &stateFolder,
                    const CopyProgress &progress)
{
    const Native file = log.openForRewrite();
    const BackupFiles::Identity identity = log.identity();
    const auto giveWayToOthers = [&] {
        if (log.others() == Others::Waiting)
            throw OthersWaiting();
    };

    // The bytes are copied twice, to the state folder and back: both count.
    const qint64 total = 2 * identity.size + block.size();
    const auto reportCopy = progressFrom(0, total, progress);
    try {
        InPlaceBackup backup(stateFolder, file, log.recordedPath(), identity, block, [&](qint64 done) {
            if (reportCopy)
                reportCopy(done);
            giveWayToOthers();
        });
        RewriteSteps::reached(Step::BackupMade);
        log.checkUnchanged(backup.size());
        const qint64 oldSize = backup.size();
        const qint64 newSize = oldSize + block.size();
        const auto reportMove = progressFrom(newSize, total, progress);

        // Whether the log's own bytes have been written over, and whether it
        // is the repaired log.
        bool blockWritten = false;
        bool moved = false;
        backup.logWritten();
        try {
            lengthen(file, oldSize, newSize);
            RewriteSteps::reached(Step::Lengthened);
            giveWayToOthers();
            blockWritten = true;
            if (!BackupFiles::writeAt(file, block, 0))
                throw FileErrors::writeError();
            RewriteSteps::reached(Step::BlockWritten);
            const qint64 copied = BackupFiles::copyToEnd(backup.copy(), 0, file, block.size(), [&](qint64 done) {
                if (reportMove)
                    reportMove(done);
                RewriteSteps::reached(Step::PieceMoved);
                giveWayToOthers();
            });
            if (copied != oldSize)
                throw FileErrors::readError();
            if (!BackupFiles::flush(file))
                throw FileErrors::writeError();
            RewriteSteps::reached(Step::Flushed);
            moved = true;
        } catch (const OthersWaiting &) {
            backup.putBackOrKeep(file, FileErrors::readError().text(), false);
            throw;
        } catch (const RepairError &error) {
            if (!blockWritten && BackupFiles::resize(file, oldSize)) {
                // Still the log's own bytes, and nothing of this repair's past them.
                backup.discard();
                throw;
            }
            backup.putBackOrKeep(file, error.text(), moved);
            throw;
        } catch (const std::bad_alloc &) {
            backup.putBackOrKeep(file, FileErrors::outOfMemory().text(), moved);
            throw;
        } catch (...) {
            // Whatever stopped it, a log left half moved would be lost.
            backup.putBackOrKeep(file, FileErrors::writeError().text(), moved);
            throw;
        }
        // Until its record is marked done or gone, a start would put the old
        // bytes back: the repair is undone now instead, and said so. Where
        // even that cannot be done the log stays repaired, and is reported so.
        if (!backup.complete() && backup.putBackOrKeep(file, FileErrors::writeError().text(), true))
            throw FileErrors::writeError();
        RewriteSteps::reached(Step::Completed);
    } catch (const OthersWaiting &) {
        log.letOthersIn();
        throw FileErrors::readError();
    }
    log.letOthersIn();
    if (progress)
        progress(total, total);
}

} // namespace

QString prependToFile(const QString &path, const QByteArray &block, const QString &stateFolder,
                      const CopyProgress &progress)
{
    LogFiles::Turn turn;
    turn.waiting = [&] {
        if (progress)
            progress(0, WaitingForTurn);
    };
    turn.settle = [&](const QString &recordedPath, const BackupFiles::Identity &identity) {
        settleLeftoverFilesOf(stateFolder, recordedPath, identity);
        const QString pending = settleInterruptedRewritesOf(stateFolder, recordedPath, identity);
        if (!pending.isEmpty())
            throw FileErrors::oldBytesKeptAt(FileErrors::cannotCreate(path).text(), pending);
    };
    const std::unique_ptr<LogFiles::Log> log = LogFiles::openLog(path, turn);
    const LogFiles::NoteMaker makeNote = [&] { return std::make_unique<LeftoverNote>(stateFolder); };
    QString told;
    if (log->chooseMethod(makeNote) == LogFiles::Method::NewFile
        && log->replaceByNewFile(block, progress, told) == LogFiles::Replaced::Yes) {
        return told;
    }
    rewriteInPlace(*log, block, stateFolder, progress);
    return {};
}
