#pragma once

#include "LogFiles.h"
#include "UnixFile.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

#include <sys/types.h>

// A file made to replace another in its folder, which gets a name only once
// it is whole: made without one (O_TMPFILE), so that a process killed before
// then leaves nothing behind. Where the file system makes no unnamed file, it
// has a temporary name from the start. Either way the temporary name is
// written down in the state folder before any file has it, so that the next
// start removes what a process killed before the end left under it: the new
// file, or the old log's second name where every byte of it is the log's.
class NewFile
{
public:
    // On failure isOpen() is false and errno tells why.
    NewFile(int folder, const QByteArray &folderPath, mode_t mode, const LogFiles::NoteMaker &makeNote);
    ~NewFile();
    NewFile(const NewFile &) = delete;
    NewFile &operator=(const NewFile &) = delete;

    bool isOpen() const { return m_file.isOpen(); }
    int fd() const { return m_file.get(); }

    // Gives the file its temporary name in the folder, where it has none yet.
    bool giveName();
    // Lets go of the file once it is whole and named: a FUSE home hides a
    // file that is removed or renamed over while open (".fuse_hidden…")
    // until it is let go.
    void close() { m_file = UnixFile::Fd(); }
    const QByteArray &name() const { return m_name; }

    // The name now belongs to another file, or to none, or to one whose bytes
    // must stay: nothing to remove, now or at a start.
    void forgetName();

    // Writes down, before the names move, the replace about to be made: the
    // log, the name its old bytes are about to have, and the block. False
    // where no note can be written: nothing may then be given a second name.
    [[nodiscard]] bool nameReplace(const QByteArray &logPath, const QByteArray &movedAside, const QByteArray &block);
    // Where the note lies, or would: the message where it cannot be made.
    QString noteFolder() const { return m_noteFolder; }
    // The file was renamed away from its temporary name; `leftBehind`, a
    // name its note covers, is what must go in its stead.
    void renamedAway(const QByteArray &leftBehind) { m_name = leftBehind; }

    // The name now belongs to a file that must go but could not be removed
    // now (the old log's second name): its note stays, so that the
    // next start settles it.
    void leaveToStart();

private:
    // The note in the state folder, made once.
    bool openNote();
    // Gives the file a temporary name by `give`, tried again where a name is
    // taken; where `noted`, the note names it first.
    bool giveNameBy(bool noted, const std::function<bool(const QByteArray &name)> &give);

    int m_folder;
    QByteArray m_folderPath;
    LogFiles::NoteMaker m_makeNote;
    UnixFile::Fd m_file;
    QByteArray m_name;
    // The note naming its temporary name, once it has or is about to have one.
    std::unique_ptr<LogFiles::Note> m_note;
    QString m_noteFolder;
};
