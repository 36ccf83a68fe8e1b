#pragma once

#include "UserFeedback.h"

// Plays a system sound from the desktop's sound theme and returns at once.
// Where no theme sound can be played (no sound server, no device) it falls
// back to the display's bell, which is silent where there is none.
void playSystemSound(Beep sound);
