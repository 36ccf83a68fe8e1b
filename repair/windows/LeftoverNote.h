#pragma once

#include "FileIdentity.h"
#include "WindowsFile.h"

#include <QString>
#include <QStringList>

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
    // newIdentity is the new file's, which tells at the next start whether it
    // reached the log's name.
    LeftoverNote(const QString &stateFolder, const QString &log, const QString &newFile, const QString &movedAside,
                 const FileIdentity &newIdentity);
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
// repair holds. The moved-aside log is removed only where the new file took
// its place; where something else lies at the log's name now, it is kept, and
// the message returned says where.
QStringList removeLeftovers(const QString &stateFolder);
