#pragma once

#include <QString>

class Dialogs;
class QWidget;

// The file-open dialog of the Open command. It remembers the last chosen path
// and starts from it the next time.
class OpenDialog
{
public:
    OpenDialog(Dialogs &dialogs, QWidget *parent);

    // Filter in the form "description|pattern;pattern".
    QString Filter;
    QString FileName;

    // Runs the dialog; true with FileName set to the chosen path, false when cancelled.
    bool Execute();

private:
    Dialogs &m_dialogs;
    QWidget *m_parent;
};
