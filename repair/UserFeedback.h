#pragma once

#include <QString>

namespace zeved {

// The system sounds a message can be preceded by; the values are those of the
// Windows MessageBeep call the program was first written against. In a
// namespace: windows.h declares a function of the same name.
enum class Beep : unsigned {
    Default = 0x00,
    Information = 0x40,
};

} // namespace zeved

// How a repair speaks to its user. The window passes the real sounds and
// message boxes; tests pass a recorder.
class UserFeedback
{
public:
    virtual ~UserFeedback() = default;

    // Plays the sound and returns at once.
    virtual void messageBeep(zeved::Beep sound) = 0;
    // A modal box without icon, titled with the application title, one OK button.
    virtual void showMessage(const QString &text) = 0;
};
