#pragma once

#include "WindowsFile.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// Names the files a repair has beside a log or the staging file, from before
// its new file is made until the last of them is gone, so that a start after
// the program was ended in between, or the power was cut, removes them: the
// new file, and for a replace the log it moved aside, which goes back where
// the replace was cut off half-way. The note lies in the user's state folder,
// is on the disk before the file it names exists, and is held open without
// sharing while its repair runs, so that another instance's start leaves it
// alone.
class LeftoverNote
{
public:
    // Names the new file, before it is made. Where the note cannot be
    // written to the disk the repair goes on without it.
    LeftoverNote(const QString &stateFolder, const QString &newFile);
    // Names the replace about to be made, on disk: the block tells at the
    // next start whether the new file reached the log's name, whatever the
    // file system's IDs say. False, with no note left, where it cannot be
    // written to the disk.
    [[nodiscard]] bool nameReplace(const QString &log, const QString &movedAside, const QByteArray &block);
    // The repair got through, or failed with nothing left: the note goes.
    ~LeftoverNote();
    // Something it names could not be removed now: the note stays for the
    // next start.
    void keep();
    LeftoverNote(const LeftoverNote &) = delete;
    LeftoverNote &operator=(const LeftoverNote &) = delete;

private:
    void drop();

    QString m_newFile;
    QString m_path;
    WindowsFile::Handle m_file;
};

// At a start, settleLeftoverFiles() (LeftoverFiles.h) settles what the notes
// in the state folder name, for every note no running repair holds. The
// moved-aside log is removed only where the log's name holds the block
// followed by all of its bytes; where something else lies at the log's name
// now, it is kept, and the message returned says where. A note whose files
// lie in a folder that is not there now (a stick unplugged, a share offline)
// stays for a later start, and is not waited for.
