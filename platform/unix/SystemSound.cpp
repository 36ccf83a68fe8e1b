#include "SystemSound.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>

#ifdef ZEVED_HAVE_CANBERRA
#include <canberra.h>
#include <dlfcn.h>

#include <optional>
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

// The sound library, loaded at the first sound rather than linked: linked,
// it and the six libraries it brings were loaded and bound at every start,
// before the window could show, for a sound that comes only with a message.
struct Canberra
{
    decltype(&ca_context_create) create = nullptr;
    decltype(&ca_context_change_props) changeProps = nullptr;
    decltype(&ca_context_play) play = nullptr;
};

const Canberra *canberra()
{
    static const std::optional<Canberra> loaded = []() -> std::optional<Canberra> {
        void *library = ::dlopen("libcanberra.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return {};
        Canberra functions;
        functions.create = reinterpret_cast<decltype(functions.create)>(::dlsym(library, "ca_context_create"));
        functions.changeProps
            = reinterpret_cast<decltype(functions.changeProps)>(::dlsym(library, "ca_context_change_props"));
        functions.play = reinterpret_cast<decltype(functions.play)>(::dlsym(library, "ca_context_play"));
        if (!functions.create || !functions.changeProps || !functions.play)
            return {};
        return functions;
    }();
    return loaded ? &*loaded : nullptr;
}

ca_context *soundContext()
{
    // Created once: opening a connection to the sound server per beep would
    // delay every message box behind it.
    static ca_context *const context = []() -> ca_context * {
        const Canberra *library = soundOutputExists() ? canberra() : nullptr;
        if (!library)
            return nullptr;
        ca_context *created = nullptr;
        if (library->create(&created) != CA_SUCCESS)
            return nullptr;
        library->changeProps(created, CA_PROP_APPLICATION_NAME, "zeved", nullptr);
        return created;
    }();
    return context;
}

bool playThemeSound(zeved::Beep sound)
{
    ca_context *context = soundContext();
    return context
        && canberra()->play(context, 0, CA_PROP_EVENT_ID, themeEventId(sound), nullptr) == CA_SUCCESS;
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
