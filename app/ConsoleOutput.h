#pragma once

#include <QString>

enum class ConsoleStream { Output, Error };

// Writes text to the terminal or console the program was started from, or to
// wherever that stream was redirected, every character intact.
//
// Linux: the standard stream, as UTF-8.
// Windows: a GUI program has no console of its own, so it writes to the
// console of the process that started it, as UTF-16; a stream redirected to a
// file or pipe gets UTF-8 with CR LF line ends. Started with neither (from
// Explorer), it writes nothing and returns at once.
void writeToConsole(ConsoleStream stream, const QString &text);
