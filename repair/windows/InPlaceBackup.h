#pragma once

#include "FileIdentity.h"
#include "WindowsFile.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

// A durable copy of a log's old bytes in the user's state folder, made before
// the log is rewritten in place and removed once the repaired log is on disk.
// Beside the copy lies a record that names the log and the block written in
// front of it, so that a repair cut off part-way (the program ended, a crash,
// power lost) is put back at the next start, and only while the log is still
// as that repair left it.
//
//   <state folder>\backup-XXXXXXXX\<log's name>   the old bytes
//   <state folder>\backup-XXXXXXXX.restore        the record; it appears, by a
//                                                 rename, only once both are on disk
//
// The copy is held open without sharing while this process works on the log,
// so that another instance starting meanwhile leaves it alone.
class InPlaceBackup
{
public:
    // Copies the log, to its end, from logFile's start, reporting the bytes
    // copied. Throws RepairError; nothing is left behind then.
    InPlaceBackup(const QString &stateFolder, HANDLE logFile, const QString &logPath,
                  const FileIdentity &logIdentity, const QByteArray &block,
                  const std::function<void(qint64)> &copiedSoFar);
    ~InPlaceBackup();
    InPlaceBackup(const InPlaceBackup &) = delete;
    InPlaceBackup &operator=(const InPlaceBackup &) = delete;

    qint64 size() const { return m_size; }
    HANDLE handle() const { return m_copy.get(); }
    QString copyPath() const { return m_copyPath; }

    // Writes the old bytes back over the log, cuts it to its old length and
    // flushes it to the disk.
    bool putBack(HANDLE logFile) const;
    // Marks the record done, on disk, so that no start puts the log back,
    // then removes record and copy. False, with both left as they were, where
    // the record cannot be marked: a start would still put the log back.
    [[nodiscard]] bool discard();
    // Leaves copy and record where they are, for the user or the next start.
    void keep() { m_kept = true; }

private:
    QString m_folder;
    QString m_copyPath;
    QString m_record;
    WindowsFile::Handle m_copy;
    qint64 m_size = 0;
    bool m_kept = false;
};

// Puts back every log whose in-place rewrite was cut off, as found in the
// state folder, and removes what a cut-off or finished backup left. A log is
// put back only while it is still the file recorded (where the volume gives
// file IDs), of a length the rewrite passes through, with the block or its
// old bytes at its head. A log whose folder is not there now, or does not
// answer within a second (a stick unplugged, a share offline), or that
// another program holds, keeps its record, silently, for a later start; one
// that cannot be written now keeps it too, and the user is told. Returns one
// message per log for the user; a message names a copy only where it exists.
QStringList restoreInterruptedRewrites(const QString &stateFolder);
