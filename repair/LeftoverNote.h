#pragma once

#include "BackupFiles.h"
#include "LogFiles.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// Names the files a repair has beside a log or the staging file, from before
// its new file has a name until the last of them is gone, so that a start
// after a kill or a power cut removes them: the new file, and for a replace
// the log it moved aside, which goes back where the replace was cut off
// half-way. The note lies in the user's state folder and is held
// (BackupFiles::Holding::Held) while its repair runs, so that another
// instance's start leaves it alone.
class LeftoverNote final : public LogFiles::Note
{
public:
    // Makes the note, naming nothing yet; not open where it cannot be made.
    explicit LeftoverNote(const QString &stateFolder);
    // The same, naming the new file at once; not open where that fails.
    LeftoverNote(const QString &stateFolder, const QString &newFile);
    // The repair got through, or failed with nothing left: the note goes.
    ~LeftoverNote() override;
    LeftoverNote(const LeftoverNote &) = delete;
    LeftoverNote &operator=(const LeftoverNote &) = delete;

    bool isOpen() const override { return m_file.isOpen(); }
    QString folder() const override { return m_stateFolder; }
    [[nodiscard]] bool nameNewFile(const QString &newFile) override;
    [[nodiscard]] bool nameReplace(const QString &log, const QString &movedAside, const QByteArray &block) override;
    void keep() override;

private:
    bool write();
    void drop();

    QString m_stateFolder;
    QString m_path;
    BackupFiles::File m_file;
    QString m_newFile;
    QString m_log;
    QString m_movedAside;
    QByteArray m_block;
    std::optional<quint64> m_volume;
};

// At a start, settles what the notes no running repair holds name: a new file
// goes; a moved-aside log goes back to its name where nothing took it, and is
// removed only where every byte of it is under the log's name (a second name,
// or behind the block); else it is kept, and a message returned says where. A
// note never removes a file of a name this program does not give its
// temporaries. A note whose folder is not there now (a stick unplugged, a
// share offline, a disk absent from its mount folder) stays for a later
// start, not waited for.
QStringList settleLeftoverFiles(const QString &stateFolder);

// The same for the notes of one log's replaces alone, matched by its path or
// the file it is, as a repair does once it has the log's turn: what another
// instance that ended part-way left beside it goes first. Only what settles
// without a word: the rest waits for a start, which tells of it.
void settleLeftoverFilesOf(const QString &stateFolder, const QString &logPath, const BackupFiles::Identity &logIdentity);
