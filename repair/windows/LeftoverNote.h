#pragma once

#include "WindowsFile.h"

#include <QString>

// Names the files that a replace has beside the log from the moment its new
// file gets a lasting name (ReplaceFileW needs one) until the log moved aside
// by the replace is deleted, so that a start after the program was ended in
// that moment removes them, or puts the moved-aside log back where the
// replace was cut off half-way. The note lies in the user's state folder and
// is held open without sharing while its repair runs, so that another
// instance's start leaves it alone.
class LeftoverNote
{
public:
    // Where the note cannot be written the repair goes on without it.
    LeftoverNote(const QString &stateFolder, const QString &log, const QString &newFile, const QString &movedAside);
    // The repair got through, or failed with nothing left: the note goes.
    ~LeftoverNote();
    // Something it names could not be removed now: the note stays for the
    // next start.
    void keep();
    LeftoverNote(const LeftoverNote &) = delete;
    LeftoverNote &operator=(const LeftoverNote &) = delete;

private:
    QString m_path;
    WindowsFile::Handle m_file;
};

// Settles what the notes in the state folder name, for every note no running
// repair holds.
void removeLeftovers(const QString &stateFolder);
