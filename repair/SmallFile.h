#pragma once

#include "BackupFiles.h"

#include <QByteArray>
#include <QString>

// The whole of a small file this program wrote (a record, a note), however
// long the paths it holds; empty where it cannot be read, is no plain file
// or is larger than any of them.
QByteArray readSmallFile(BackupFiles::Native file);
// The same by path, opened without getting in anyone's way: a running repair
// holds its record open for writing.
QByteArray readSmallFile(const QString &path);
