#pragma once

#include <QString>

// The interface is Japanese on every system: Qt's own texts (file dialog,
// standard buttons) are loaded in Japanese, the window's designed font is
// mapped to a metric-compatible face where it is not installed, and the font
// of the boxes is a proportional one.
void installJapaneseInterface();

// Of the above, what the main window shows: the designed font's mapping, made
// before the window is built. The rest shows in boxes and dialogs only, and
// may come once the window is shown.
void mapDesignedFont();

// The designed window font family.
QString designedFontFamily();

// The families the window's font asks for: the designed face where it is
// installed, else the installed ones of its stand-ins, in order.
QStringList designedFontFamilies();

// True where the user's locale writes Japanese, the systems on which the menu
// shows its automatic keyboard mnemonics.
bool usesJapaneseLocale();
