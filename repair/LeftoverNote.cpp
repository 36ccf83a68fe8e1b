#include "LeftoverNote.h"

#include "FileErrors.h"
#include "FileNameBytes.h"
#include "HeaderBlock.h"
#include "RecordText.h"
#include "SameBytes.h"
#include "SmallFile.h"
#include "StateFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QThread>

#include <algorithm>
#include <functional>
#include <optional>

using namespace Qt::StringLiterals;
using BackupFiles::File;

namespace {

const QByteArray NoteKind = "zeved leftovers 1";
const QString NotePrefix = u"leftover-"_s;

struct Note
{
    QString newFile;
    QString log;
    QString movedAside;
    QByteArray block;
    // The volume of the folder the files lie in, where it was known: a disk
    // that is absent shows its mount folder on another.
    std::optional<quint64> volume;
};

QByteArray noteText(const Note &note)
{
    RecordFields fields{{"new", FileNameBytes::encode(note.newFile)}};
    if (note.volume)
        fields.insert("volume", QByteArray::number(*note.volume));
    if (!note.log.isEmpty()) {
        fields.insert("log", FileNameBytes::encode(note.log));
        fields.insert("old", FileNameBytes::encode(note.movedAside));
        fields.insert("block", note.block);
    }
    return recordText(NoteKind, fields);
}

std::optional<Note> parseNote(const QByteArray &text)
{
    const std::optional<RecordFields> fields = parseRecordText(NoteKind, text);
    if (!fields)
        return {};
    Note note{FileNameBytes::decode(fields->value("new")), FileNameBytes::decode(fields->value("log")),
              FileNameBytes::decode(fields->value("old")), fields->value("block"), {}};
    bool known = false;
    const quint64 volume = fields->value("volume").toULongLong(&known);
    if (known)
        note.volume = volume;
    if (note.newFile.isEmpty() || (!note.log.isEmpty() && (note.movedAside.isEmpty() || note.block.isEmpty())))
        return {};
    return note;
}

bool isOwnTemporary(const QString &path)
{
    const QString name = QFileInfo(path).fileName();
    return name.startsWith(u".zeved-"_s) || name.startsWith(u"~zv"_s)
        || (name.startsWith(u"Temp.txt."_s) && name.endsWith(u".new"_s));
}

// False where it is still there. Its note was let go: the repair that made
// it is over.
bool removeOwnTemporary(const QString &path)
{
    return !isOwnTemporary(path) || BackupFiles::removeDurably(path);
}

// The log's name holds the block followed by every byte of the moved-aside
// log, behind the blocks of later repairs perhaps (another window that
// waited for this one's turn repaired the log it left): removing that one
// loses nothing. Told by the bytes, not by IDs, which a rename changes on FAT
// and which some volumes do not give.
bool holdsBlockThenOld(const Note &note)
{
    const File log = BackupFiles::openToRead(note.log);
    const File old = BackupFiles::openToRead(note.movedAside);
    if (!log.isOpen() || !old.isOpen())
        return false;
    const std::optional<BackupFiles::Identity> logIdentity = BackupFiles::identify(log.get());
    const std::optional<BackupFiles::Identity> oldIdentity = BackupFiles::identify(old.get());
    if (!logIdentity || !oldIdentity || logIdentity->size < note.block.size() + oldIdentity->size)
        return false;
    // As many later blocks as a user could have added, and more.
    constexpr qint64 LongestHead = 64 << 10;
    QByteArray head(std::min(logIdentity->size, LongestHead), Qt::Uninitialized);
    if (BackupFiles::readAt(log.get(), head.data(), head.size(), 0) != head.size())
        return false;
    for (const qsizetype at : headerBlockEnds(head)) {
        if (head.mid(at, note.block.size()) == note.block && logIdentity->size >= at + note.block.size() + oldIdentity->size
            && sameBytes(log.get(), at + note.block.size(), old.get(), 0, oldIdentity->size)) {
            return true;
        }
    }
    return false;
}

// The two names hold the same bytes: one of them goes and nothing is lost.
// Told by the bytes: some file systems number a second name apart.
bool sameContent(const QString &one, const QString &other)
{
    const File first = BackupFiles::openToRead(one);
    const File second = BackupFiles::openToRead(other);
    if (!first.isOpen() || !second.isOpen())
        return false;
    const std::optional<BackupFiles::Identity> a = BackupFiles::identify(first.get());
    const std::optional<BackupFiles::Identity> b = BackupFiles::identify(second.get());
    return a && b && a->size == b->size && sameBytes(first.get(), 0, second.get(), 0, a->size);
}

// Settles what one note names; false where it stays for a later start.
bool settle(const Note &note, QStringList &messages)
{
    const QString folder = QFileInfo(note.newFile).path();
    if (!BackupFiles::folderAnswers(folder))
        return false;
    if (note.volume && BackupFiles::folderVolume(folder) != note.volume)
        return false;
    if (note.log.isEmpty()) {
        // Ended before any replace: the new file alone, if it was made.
        return removeOwnTemporary(note.newFile + QLatin1String(LogFiles::SecondNameProbeSuffix))
            && removeOwnTemporary(note.newFile + QLatin1String(LogFiles::OldLogSuffix)) && removeOwnTemporary(note.newFile);
    }
    // Cut off inside the replace: the log moved aside, the new file not moved in.
    if (!BackupFiles::exists(note.log) && BackupFiles::exists(note.movedAside))
        BackupFiles::renameIfFree(note.movedAside, note.log);
    if (!BackupFiles::exists(note.log) && BackupFiles::exists(note.movedAside))
        return false;
    if (!removeOwnTemporary(note.newFile))
        return false;
    if (!BackupFiles::exists(note.movedAside))
        return true;
    if (sameContent(note.log, note.movedAside) || holdsBlockThenOld(note)) {
        return removeOwnTemporary(note.movedAside);
    }
    messages.append(FileErrors::interruptedRepairNotUndone(note.log, note.movedAside));
    return true;
}

} // namespace

LeftoverNote::LeftoverNote(const QString &stateFolder)
    : m_stateFolder(stateFolder)
{
    if (!makeStateFolder(stateFolder))
        return;
    // Made and held while a start's sweep waits: it never takes a note being
    // made for a leftover.
    const File making = BackupFiles::lockFolder(stateFolder, BackupFiles::FolderUse::Making);
    for (int attempt = 0; attempt < 10 && !m_file.isOpen(); ++attempt) {
        m_path = QDir(stateFolder).filePath(
            NotePrefix + u"%1"_s.arg(QRandomGenerator::system()->generate(), 8, 16, QChar(u'0')));
        m_file = BackupFiles::createNew(m_path, BackupFiles::Holding::Held);
    }
    if (!m_file.isOpen())
        m_path.clear();
}

LeftoverNote::LeftoverNote(const QString &stateFolder, const QString &newFile)
    : LeftoverNote(stateFolder)
{
    if (isOpen() && !nameNewFile(newFile))
        drop();
}

LeftoverNote::~LeftoverNote()
{
    drop();
}

bool LeftoverNote::nameNewFile(const QString &newFile)
{
    m_newFile = newFile;
    m_volume = BackupFiles::folderVolume(QFileInfo(newFile).path());
    return write();
}

bool LeftoverNote::nameReplace(const QString &log, const QString &movedAside, const QByteArray &block)
{
    m_log = log;
    m_movedAside = movedAside;
    m_block = block;
    return write();
}

// On the disk before the file it names has that name: a note that a power
// cut left empty would name nothing, and a moved-aside log must be found
// again after a power cut too.
bool LeftoverNote::write()
{
    if (!m_file.isOpen())
        return false;
    const QByteArray text = noteText({m_newFile, m_log, m_movedAside, m_block, m_volume});
    if (BackupFiles::writeAt(m_file.get(), text, 0) && BackupFiles::resize(m_file.get(), text.size())
        && BackupFiles::flush(m_file.get())) {
        return true;
    }
    drop();
    return false;
}

void LeftoverNote::drop()
{
    if (m_path.isEmpty())
        return;
    // Closed first: a held file cannot be removed on every system. Not made
    // durable: a note that a power cut brings back names only what is gone,
    // and the next start removes it. Tried again for a moment: another
    // instance that has the turn of a log reads the notes of its replaces,
    // and on Windows that keeps a note from going while it reads.
    m_file = File();
    for (int attempt = 0; attempt < 20 && !BackupFiles::removeUnlessHeld(m_path); ++attempt)
        QThread::msleep(5);
    m_path.clear();
}

void LeftoverNote::keep()
{
    m_file = File();
    m_path.clear();
}

namespace {

// Settles the notes in the state folder that no running repair holds and
// that `mine` takes, and returns what the user is to be told.
QStringList settleNotes(const QString &stateFolder, const std::function<bool(const Note &)> &mine, bool quietly)
{
    QStringList messages;
    const QDir dir(stateFolder);
    // Alone, or not at all: a later start settles what is left then.
    const File sweeping = BackupFiles::lockFolder(stateFolder, BackupFiles::FolderUse::Sweeping);
    if (!sweeping.isOpen())
        return messages;
    const QStringList names = dir.entryList({NotePrefix + u'*'}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        const QString path = dir.filePath(name);
        // Looked at first without holding it, so that a repair letting go of
        // a note that is not this call's is never kept from removing it.
        const std::optional<Note> peeked = parseNote(readSmallFile(path));
        if (peeked && !mine(*peeked))
            continue;
        BackupFiles::OpenedFile held = BackupFiles::openHeld(path);
        // Held by a repair running now: not waited for.
        if (held.how != BackupFiles::Opened::Yes)
            continue;
        const std::optional<Note> note = parseNote(readSmallFile(held.file.get()));
        if (note && !mine(*note))
            continue;
        bool settled = true;
        if (note) {
            QStringList told;
            settled = settle(*note, told);
            // What would be told waits for a start, which tells it.
            if (quietly && !told.isEmpty())
                settled = false;
            messages += told;
        }
        // A note that cannot be read was cut off before its file had a name:
        // the note is written to the disk first.
        if (!settled)
            continue;
        held.file = File();
        BackupFiles::removeDurably(path);
    }
    return messages;
}

} // namespace

QStringList settleLeftoverFiles(const QString &stateFolder)
{
    return settleNotes(stateFolder, [](const Note &) { return true; }, false);
}

void settleLeftoverFilesOf(const QString &stateFolder, const QString &logPath, const BackupFiles::Identity &logIdentity)
{
    settleNotes(
        stateFolder,
        [&](const Note &note) {
            if (note.log.isEmpty())
                return false;
            if (note.log == logPath)
                return true;
            const File named = BackupFiles::openToRead(note.log);
            const std::optional<BackupFiles::Identity> identity
                = named.isOpen() ? BackupFiles::identify(named.get()) : std::nullopt;
            return identity && identity->sameFile(logIdentity);
        },
        true);
}
