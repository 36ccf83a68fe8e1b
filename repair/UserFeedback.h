#pragma once

#include <QString>

// The system sounds a message can be preceded by; the values are those of the
// Windows MessageBeep call the program was first written against.
enum class Beep : unsigned {
    Default = 0x00,
    Information = 0x40,
};

// How a repair speaks to its user. The window passes the real sounds and
// message boxes; tests pass a recorder.
class UserFeedback
{
public:
    virtual ~UserFeedback() = default;

    // Plays the sound and returns at once.
    virtual void messageBeep(Beep sound) = 0;
    // A modal box without icon, titled with the application title, one OK button.
    virtual void showMessage(const QString &text) = 0;
};
