#pragma once

#include <QString>

// The user's own folder for what the program must keep between runs, which
// need not exist yet: on Windows %LOCALAPPDATA%\zeved; elsewhere
// $XDG_STATE_HOME/zeved, else ~/.local/state/zeved.
QString userStateFolder();

// Creates the folder and those above it as needed. Elsewhere than on Windows
// it is made open to this user only; on Windows it keeps the security it
// inherits from %LOCALAPPDATA%, which is the user's own unless an
// administrator changed it.
bool makeStateFolder(const QString &folder);
