#pragma once

#include "BackupFiles.h"

// Whether `length` bytes of one file from aOffset are those of another from
// bOffset, read a piece at a time; false where either is shorter or cannot be
// read.
bool sameBytes(BackupFiles::Native a, qint64 aOffset, BackupFiles::Native b, qint64 bOffset, qint64 length);
