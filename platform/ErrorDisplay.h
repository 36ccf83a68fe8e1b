#pragma once

#include <QString>

#include <functional>

class Dialogs;

// The text the error display shows: a full stop is added unless the text is
// empty or already ends in "." or a character below it (blank, "!", ",", "-").
QString errorDisplayText(const QString &errorText);

// Runs one user command. An error it raises ends the command and is shown in
// the general error display; the event loop then goes on. Every handler that
// Qt calls goes through here, so no exception unwinds through Qt's own code.
void runCommand(Dialogs &dialogs, const std::function<void()> &command);
