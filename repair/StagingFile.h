#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The header block passes through "Temp.txt" in the program's folder; the file
// is kept after a repair so that the last block written can be looked at.
QString stagingFilePath(const QString &programFolder);

// Writes the lines, each followed by CR LF, over the staging file and reads the
// file back. Returns the bytes as read back. Throws RepairError.
QByteArray stageHeaderBlock(const QString &stagingPath, const QStringList &lines);
