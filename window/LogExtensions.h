#pragma once

#include <QString>

// The extension of a path: from the last "." of its final name, the "."
// included; empty when the final name has none.
QString ExtractFileExt(const QString &path);

// True for ".nylg" and ".tmp", compared exactly: letter case matters. A folder
// with such a name counts too: nothing here looks at the disk.
bool isAcceptedLog(const QString &path);
