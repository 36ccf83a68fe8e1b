#include "SystemSound.h"

#include <QApplication>

#ifdef ZEVED_HAVE_CANBERRA
#include <canberra.h>
#endif

namespace {

#ifdef ZEVED_HAVE_CANBERRA
// Freedesktop sound-theme event ids for the two sounds the program uses.
const char *themeEventId(Beep sound)
{
    switch (sound) {
    case Beep::Information:
        return "dialog-information";
    case Beep::Default:
        break;
    }
    return "bell";
}

ca_context *soundContext()
{
    // Created once: opening a connection to the sound server per beep would
    // delay every message box behind it.
    static ca_context *const context = [] {
        ca_context *created = nullptr;
        if (ca_context_create(&created) != CA_SUCCESS)
            return static_cast<ca_context *>(nullptr);
        ca_context_change_props(created, CA_PROP_APPLICATION_NAME, "zeved", nullptr);
        return created;
    }();
    return context;
}

bool playThemeSound(Beep sound)
{
    ca_context *context = soundContext();
    return context
        && ca_context_play(context, 0, CA_PROP_EVENT_ID, themeEventId(sound), nullptr) == CA_SUCCESS;
}
#else
bool playThemeSound(Beep)
{
    return false;
}
#endif

} // namespace

void playSystemSound(Beep sound)
{
    if (!playThemeSound(sound))
        QApplication::beep();
}
