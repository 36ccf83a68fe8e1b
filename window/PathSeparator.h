#pragma once

#include <QChar>

// Whether the character ends a folder's part of a path: on Windows a slash,
// a backslash or a drive's colon; elsewhere a slash.
bool isPathSeparator(QChar c);
