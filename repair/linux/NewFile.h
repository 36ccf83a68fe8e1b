#pragma once

#include "UnixFile.h"

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// A file made to replace another in its folder, which gets a name only once
// it is whole: made without one (O_TMPFILE), so that a process killed before
// then leaves nothing behind. Where the file system makes no unnamed file, it
// has a temporary name from the start, written down first in the state
// folder, so that the next start removes it if this process cannot.
//
// What remains is the moment between giving it its temporary name and the
// rename over the file it replaces: a kill exactly then leaves the whole new
// file under a name starting with ".zeved-".
class NewFile
{
public:
    // On failure isOpen() is false and errno tells why.
    NewFile(int folder, const QByteArray &folderPath, mode_t mode, const QString &stateFolder);
    ~NewFile();
    NewFile(const NewFile &) = delete;
    NewFile &operator=(const NewFile &) = delete;

    bool isOpen() const { return m_file.isOpen(); }
    int fd() const { return m_file.get(); }

    // Gives the file its temporary name in the folder, where it has none yet.
    bool giveName();
    const QByteArray &name() const { return m_name; }

    // The name now belongs to another file, or to none: nothing to remove.
    void forgetName();

private:
    int m_folder;
    UnixFile::Fd m_file;
    QByteArray m_name;
    // Where the file was named from the start: the note naming it.
    QByteArray m_note;
    UnixFile::Fd m_noteFd;
};

// Removes the temporary files that processes killed part-way left, as their
// notes in the state folder name them.
void removeLeftoverTemporaries(const QString &stateFolder);
