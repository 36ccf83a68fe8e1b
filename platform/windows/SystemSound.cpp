#include "MessageBeep.h"
#include "SystemSound.h"

#include <utility>

#include <windows.h>

namespace {

MessageBeepCall g_messageBeep = [](unsigned type) { return ::MessageBeep(type) != FALSE; };

} // namespace

unsigned messageBeepType(zeved::Beep sound)
{
    switch (sound) {
    case zeved::Beep::Information:
        return MB_ICONINFORMATION;
    case zeved::Beep::Default:
        break;
    }
    return 0;
}

MessageBeepCall replaceMessageBeep(MessageBeepCall call)
{
    return std::exchange(g_messageBeep, call);
}

void playSystemSound(zeved::Beep sound)
{
    // Windows plays the user's chosen sound for each type, or the default one.
    g_messageBeep(messageBeepType(sound));
}
