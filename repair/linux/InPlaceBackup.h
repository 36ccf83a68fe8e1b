#pragma once

#include "UnixFile.h"

#include <QString>
#include <QStringList>

#include <functional>

#include <sys/stat.h>

// A durable copy of a log's old bytes in the user's state folder, made before
// the log is rewritten in place and removed once the repaired log is on disk.
// Beside the copy lies a record that names the log, so that a repair cut off
// part-way (killed, crashed, power lost) is put back at the next start.
//
//   <state folder>/backup-XXXXXX/<log's name>   the old bytes
//   <state folder>/backup-XXXXXX.restore        the record; it appears, by a
//                                               rename, only once both are durable
//
// A repair that succeeded marks its record completed before it removes it:
// a record whose removal fails, or comes back after a power loss, must not
// make a start undo that repair. The mark is made durable only after the
// repaired log is, and is taken back where it cannot be made durable.
class InPlaceBackup
{
public:
    // Copies the log, to its end, from logFd, reporting the bytes copied.
    // Throws RepairError, naming the state folder where it takes no copy;
    // nothing is left behind then.
    // The block is recorded too: a start puts a log back only while its head
    // still holds the block or its old bytes.
    InPlaceBackup(const QString &stateFolder, int logFd, const QByteArray &logPath, const struct stat &logInfo,
                  const QByteArray &block, const std::function<void(qint64)> &copiedSoFar);
    ~InPlaceBackup();
    InPlaceBackup(const InPlaceBackup &) = delete;
    InPlaceBackup &operator=(const InPlaceBackup &) = delete;

    qint64 size() const { return m_size; }
    int fd() const { return m_bytes.get(); }
    QString copyPath() const;

    enum class PutBack {
        Done,
        // Nothing was written: the log is as it was before the attempt.
        LogUntouched,
        // Written in part, or not made durable.
        Failed,
    };
    // Writes the old bytes back over the log and makes them durable. The log
    // is cut to its old length first, so that this needs no more space than
    // the log has, and a program appending meanwhile appends to the old bytes.
    PutBack putBack(int logFd) const;
    // After a successful rewrite: marks the record completed, then removes it
    // and the copy. False where the record could not be marked: a start
    // would then undo the repair, which must not be reported.
    bool complete();
    // After the log was put back: removes the record, then the copy. A copy
    // whose record cannot be removed stays, so that a record never names a
    // copy that is gone.
    void discard();
    // Leaves copy and record where they are: the next start puts the log back.
    void keep() { m_kept = true; }
    // Another program wrote the log, and what it wrote stays: no start may
    // put the old bytes over it. The copy stays for the user, who is told of
    // it now; its record is kept only to be cleared once the copy is gone.
    void keepForUser();

private:
    QByteArray m_folder;
    QByteArray m_copy;
    QByteArray m_record;
    UnixFile::Fd m_bytes;
    UnixFile::Fd m_recordFd;
    qint64 m_size = 0;
    bool m_kept = false;
};

// Puts back every log whose in-place rewrite was cut off, as found in the
// state folder, and removes what a cut-off backup left half made. A log is
// put back only while it is still the file recorded, of its old length or
// that plus the block's, with the block or its old bytes at its head:
// anything else was written by someone else since, and is left alone, its
// copy kept. A record marked completed is cleared, unless the log shows a
// rewrite cut off part-way after all. A log that cannot be reached or
// written now keeps its record for a later start. Returns one message per
// log for the user; a message names a copy only where it exists.
QStringList restoreInterruptedRewrites(const QString &stateFolder);
