#pragma once

#include "FileIdentity.h"
#include "WindowsFile.h"

#include <QString>
#include <QStringList>

// Names the files a repair has beside a log or the staging file, from before
// its new file is made until the last of them is gone, so that a start after
// the program was ended in between removes them: the new file, and for a
// replace the log it moved aside, which goes back where the replace was cut
// off half-way. The note lies in the user's state folder and is held open
// without sharing while its repair runs, so that another instance's start
// leaves it alone.
class LeftoverNote
{
public:
    // Names the new file, before it is made. Where the note cannot be
    // written the repair goes on without it.
    LeftoverNote(const QString &stateFolder, const QString &newFile);
    // Names the replace about to be made, on disk: newIdentity is the new
    // file's, which tells at the next start whether it reached the log's name.
    void nameReplace(const QString &log, const QString &movedAside, const FileIdentity &newIdentity);
    // The repair got through, or failed with nothing left: the note goes.
    ~LeftoverNote();
    // Something it names could not be removed now: the note stays for the
    // next start.
    void keep();
    LeftoverNote(const LeftoverNote &) = delete;
    LeftoverNote &operator=(const LeftoverNote &) = delete;

private:
    QString m_newFile;
    QString m_path;
    WindowsFile::Handle m_file;
};

// Settles what the notes in the state folder name, for every note no running
// repair holds. The moved-aside log is removed only where the new file took
// its place; where something else lies at the log's name now, it is kept, and
// the message returned says where.
QStringList removeLeftovers(const QString &stateFolder);
