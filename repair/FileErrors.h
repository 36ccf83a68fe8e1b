#pragma once

#include "RepairError.h"

// The texts of the file layer; a path is shown as it was used, with bytes
// that are not UTF-8 made readable.
namespace FileErrors {
RepairError cannotCreate(const QString &path);
RepairError cannotOpen(const QString &path);
RepairError readError();
RepairError writeError();
RepairError outOfMemory();

// A failed in-place rewrite whose log could not be put back: the error, and
// where the log's old bytes are kept.
RepairError oldBytesKeptAt(const QString &error, const QString &copyPath);

// Told beside a success: the log was replaced, and what another program
// wrote to the old log meanwhile is kept at `path`.
QString keptAside(const QString &path);
// Told beside a success: the repaired log has the log's name, but the disk
// did not say it keeps that; the old log is at `path` until a start finds
// the repaired one there.
QString notKnownOnDisk(const QString &path);
// Told at start-up about a repair that was cut off while it rewrote a log in place.
QString interruptedRepairUndone(const QString &log);
QString interruptedRepairNotUndone(const QString &log, const QString &copyPath);
} // namespace FileErrors
