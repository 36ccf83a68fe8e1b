#include "SystemSound.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>

#ifdef ZEVED_HAVE_CANBERRA
#include <canberra.h>
#endif

namespace {

#ifdef ZEVED_HAVE_CANBERRA
// Freedesktop sound-theme event ids for the two sounds the program uses.
const char *themeEventId(zeved::Beep sound)
{
    switch (sound) {
    case zeved::Beep::Information:
        return "dialog-information";
    case zeved::Beep::Default:
        break;
    }
    return "bell";
}

// Where there is neither a sound server nor a sound card, the sound libraries
// report every failed attempt on standard error; the bell is used instead.
bool soundOutputExists()
{
    const QString runtimeDir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const bool soundServer = qEnvironmentVariableIsSet("PULSE_SERVER")
        || (!runtimeDir.isEmpty()
            && (QFileInfo::exists(runtimeDir + QStringLiteral("/pulse/native"))
                || QFileInfo::exists(runtimeDir + QStringLiteral("/pipewire-0"))));
    const bool soundCard
        = !QDir(QStringLiteral("/dev/snd")).entryList({QStringLiteral("controlC*")}, QDir::System).isEmpty();
    return soundServer || soundCard;
}

ca_context *soundContext()
{
    // Created once: opening a connection to the sound server per beep would
    // delay every message box behind it.
    static ca_context *const context = []() -> ca_context * {
        if (!soundOutputExists())
            return nullptr;
        ca_context *created = nullptr;
        if (ca_context_create(&created) != CA_SUCCESS)
            return nullptr;
        ca_context_change_props(created, CA_PROP_APPLICATION_NAME, "zeved", nullptr);
        return created;
    }();
    return context;
}

bool playThemeSound(zeved::Beep sound)
{
    ca_context *context = soundContext();
    return context
        && ca_context_play(context, 0, CA_PROP_EVENT_ID, themeEventId(sound), nullptr) == CA_SUCCESS;
}
#else
bool playThemeSound(zeved::Beep)
{
    return false;
}
#endif

} // namespace

void playSystemSound(zeved::Beep sound)
{
    if (!playThemeSound(sound))
        QApplication::beep();
}
