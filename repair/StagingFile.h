#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// The header block passes through "Temp.txt"; the file is kept after a repair
// so that the last block written can be looked at.
QString stagingFilePath(const QString &folder);
// A name for the new file that takes Temp.txt's place in `folder` once it
// holds the whole block: "Temp.txt.", 16 random hexadecimal digits, ".new",
// one of the names a start removes where a note names it (LeftoverNote.h).
QString newStagingFilePath(const QString &folder);

struct StagedBlock
{
    // The staging file actually written.
    QString path;
    // Its bytes as read back.
    QByteArray bytes;
};

// Writes the lines, each followed by CR LF, as the staging file and reads the
// bytes back (stageBlockIn). Throws RepairError naming the staging file's
// path. The staging file lies in the program's folder where that folder takes
// one, else in the user's state folder.
StagedBlock stageHeaderBlock(const QString &programFolder, const QString &stateFolder, const QStringList &lines);

// Writes `bytes` as the staging file in `folder` and returns it with the bytes
// read back; an empty optional where the folder takes no new file, or does
// not keep it. Throws RepairError on any other failure. stateFolder holds
// what the next start needs should the program be ended part-way. The file is
// replaced whole by a new one, so that a reader (another instance included)
// sees the old block or the new one, never a part, and the bytes are read
// back through the new file's own handle, so they are this repair's block
// even when another instance replaces the staging file meanwhile. A Temp.txt
// that is something else than a plain file the user may write (a link, a
// folder, a device, a read-only file) is refused and kept.
std::optional<StagedBlock> stageBlockIn(const QString &folder, const QString &stateFolder, const QByteArray &bytes);
