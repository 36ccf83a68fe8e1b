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
class InPlaceBackup
{
public:
    // Copies the log, to its end, from logFd, reporting the bytes copied.
    // Throws RepairError; nothing is left behind then.
    InPlaceBackup(const QString &stateFolder, int logFd, const QByteArray &logPath, const struct stat &logInfo,
                  const std::function<void(qint64)> &copiedSoFar);
    ~InPlaceBackup();
    InPlaceBackup(const InPlaceBackup &) = delete;
    InPlaceBackup &operator=(const InPlaceBackup &) = delete;

    qint64 size() const { return m_size; }
    int fd() const { return m_bytes.get(); }
    QString copyPath() const;

    // Writes the old bytes back over the log and makes them durable.
    bool putBack(int logFd) const;
    // Removes the record, then the copy. Until then a start puts the log back.
    void discard();
    // Leaves copy and record where they are, for the user or the next start.
    void keep() { m_kept = true; }

private:
    QByteArray m_folder;
    QByteArray m_copy;
    QByteArray m_record;
    UnixFile::Fd m_bytes;
    qint64 m_size = 0;
    bool m_kept = false;
};

// Puts back every log whose in-place rewrite was cut off, as found in the
// state folder, and removes what a cut-off backup left half made. Returns one
// message per log for the user.
QStringList restoreInterruptedRewrites(const QString &stateFolder);
