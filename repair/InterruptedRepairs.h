#pragma once

#include "StateFolder.h"
#include "UserFeedback.h"

#include <QString>
#include <QStringList>

// Run at start-up, before the window takes input: puts back every log whose
// in-place rewrite was cut off (the program killed, a crash, power lost) from
// the copy kept in stateFolder, settles what a cut-off replace left beside a
// log, and returns what the user is to be told: which log was restored, or
// where the old bytes are kept where it could not be. Touches no window: it
// may run on a thread of its own.
QStringList RestoreInterruptedRepairs(const QString &stateFolder);

// The same, then each message told, preceded by the information sound.
void RestoreInterruptedRepairs(const QString &stateFolder, UserFeedback &feedback);
