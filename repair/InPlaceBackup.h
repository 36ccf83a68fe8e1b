#pragma once

#include "BackupFiles.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

// A durable copy of a log's old bytes in the user's state folder, made before
// the log is rewritten in place and removed once the repaired log is on disk,
// and beside it a record of the log, the file it is and the block, so that a
// repair cut off part-way (killed, a crash, power lost) is put back at the
// next start, and only while the log is still as that repair left it.
//
//   <state folder>/backup-XXXXXX/<log's name>   the old bytes
//   <state folder>/backup-XXXXXX.restore        the record; it appears, by a
//                                               rename, only once both are durable
//
// The copy is held (BackupFiles::Holding::Held) while this process works on
// the log, so that another instance starting meanwhile leaves it alone.
//
// Once the log is about to be written (logWritten()), the copy and its record
// are kept unless the code says what the log holds: put back (putBackOrKeep,
// discard) or repaired (complete). Whatever else ends the rewrite, an
// exception of any type included, leaves them for the next start, as
// QSaveFile cancels unless committed.
//
// A repair that succeeded marks its record completed before it removes it:
// a record whose removal fails, or comes back after a power loss, must not
// make a start undo that repair. The mark is made durable only after the
// repaired log is, and is taken back where it cannot be made durable.
class InPlaceBackup
{
public:
    // Copies the log, to its end, from the start of `log`, reporting the
    // bytes copied. Throws RepairError, naming the state folder where it
    // takes no copy; nothing is left behind then.
    InPlaceBackup(const QString &stateFolder, BackupFiles::Native log, const QString &logPath,
                  const BackupFiles::Identity &logIdentity, const QByteArray &block,
                  const std::function<void(qint64)> &copiedSoFar);
    ~InPlaceBackup();
    InPlaceBackup(const InPlaceBackup &) = delete;
    InPlaceBackup &operator=(const InPlaceBackup &) = delete;

    qint64 size() const { return m_size; }
    // Said before the first write to the log.
    void logWritten() { m_logWritten = true; }
    BackupFiles::Native copy() const { return m_copy.get(); }
    QString copyPath() const { return m_copyPath; }

    // After a failure: writes the old bytes back over the log, durably, and
    // removes copy and record; true where it did. Where that fails, leaves
    // them for the next start and throws the error saying where the old bytes
    // are; `logRepaired`: the log holds the whole repair, so a log left
    // untouched by the attempt needs no word of the copy. The log is cut to
    // its old length first, so that this needs no more space than the log
    // has, and a program appending meanwhile appends to the old bytes; what
    // another program appended after the repaired bytes stays, after them.
    bool putBackOrKeep(BackupFiles::Native log, const QString &error, bool logRepaired);
    // After a successful rewrite: marks the record completed, then removes it
    // and the copy. False where the record could be neither marked nor
    // removed: a start would then undo the repair.
    [[nodiscard]] bool complete();
    // After the log was put back, or before it was touched: removes the
    // record, then the copy. A copy whose record cannot be removed stays, so
    // that a record never names a copy that is gone.
    void discard();

private:
    void removeCopy();

    QString m_copyPath;
    QString m_record;
    BackupFiles::File m_copy;
    BackupFiles::File m_recordFile;
    qint64 m_size = 0;
    qint64 m_blockSize = 0;
    bool m_kept = false;
    bool m_logWritten = false;
};

// Puts back every log whose in-place rewrite was cut off, as found in the
// state folder, and removes what a cut-off backup left half made. A log is
// put back only while it is still the file recorded (where the volume gives
// file IDs), of a length the rewrite passes through, with the block or its
// old bytes at its head: anything else was written by someone else since, and
// is left alone, its copy kept and the user told once. Bytes another program
// appended since stay. Returns one message per log for the user; a message
// names a copy only where it exists.
QStringList restoreInterruptedRewrites(const QString &stateFolder);

// The same for the records of one log alone, matched by its path or, where
// the volume gives file IDs, by the file it is (another spelling, another
// hard link), as a repair does once it has the log's turn, before it reads
// the log. Returns the copy of a record still pending for the log (it could
// not be put back now), or an empty string.
QString settleInterruptedRewritesOf(const QString &stateFolder, const QString &logPath,
                                   const BackupFiles::Identity &logIdentity);
