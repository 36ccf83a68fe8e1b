#pragma once

#include "UserFeedback.h"

// The MessageBeep type for a sound: MB_ICONINFORMATION or 0.
unsigned messageBeepType(zeved::Beep sound);

// The call that plays a MessageBeep type; tests put a recorder in its place.
// Returns the call it replaces.
using MessageBeepCall = bool (*)(unsigned type);
MessageBeepCall replaceMessageBeep(MessageBeepCall call);
