#pragma once

#include "StateFolder.h"
#include "UserFeedback.h"

#include <QString>

// Run at start-up, before the window takes input: puts back every log whose
// in-place rewrite was cut off (the program killed, a crash, power lost) from
// the copy kept in stateFolder, and tells the user which log it restored, or
// where the old bytes are kept where it could not.
void RestoreInterruptedRepairs(const QString &stateFolder, UserFeedback &feedback);
