#pragma once

#include "UserFeedback.h"

// Plays a system sound and returns at once. On Windows it is the sound the
// user chose for the message type (MessageBeep). Elsewhere it comes from the
// desktop's sound theme; where none can be played (no sound server, no
// device) the display's bell is used, which is silent where there is none.
void playSystemSound(zeved::Beep sound);
