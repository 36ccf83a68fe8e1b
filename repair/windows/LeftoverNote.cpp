#include "LeftoverNote.h"

#include "FileErrors.h"
#include "RecordText.h"
#include "StateFolder.h"

#include <QDir>
#include <QRandomGenerator>

#include <optional>

using namespace Qt::StringLiterals;
using WindowsFile::Handle;

namespace {

const QByteArray NoteKind = "zeved leftovers 1";

struct Note
{
    QString log;
    QString newFile;
    QString movedAside;
    FileIdentity newIdentity;
};

QByteArray noteText(const Note &note)
{
    return recordText(NoteKind, {{"log", note.log.toUtf8()},
                                 {"new", note.newFile.toUtf8()},
                                 {"old", note.movedAside.toUtf8()},
                                 {"volume", QByteArray::number(note.newIdentity.volume)},
                                 {"index", QByteArray::number(note.newIdentity.index)},
                                 {"index-high", QByteArray::number(note.newIdentity.indexHigh)}});
}

std::optional<Note> parseNote(const QByteArray &text)
{
    const std::optional<RecordFields> fields = parseRecordText(NoteKind, text);
    if (!fields)
        return {};
    Note note{QString::fromUtf8(fields->value("log")), QString::fromUtf8(fields->value("new")),
              QString::fromUtf8(fields->value("old")), {}};
    bool volume = false;
    bool index = false;
    note.newIdentity.volume = fields->value("volume").toULongLong(&volume);
    note.newIdentity.index = fields->value("index").toULongLong(&index);
    note.newIdentity.indexHigh = fields->value("index-high").toULongLong();
    // A note that names a new file alone is one written before any replace.
    if (note.newFile.isEmpty() || (!note.log.isEmpty() && (note.movedAside.isEmpty() || !volume || !index)))
        return {};
    return note;
}

bool exists(const QString &path)
{
    return GetFileAttributesW(WindowsFile::win32Path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void removeUnheld(const QString &path)
{
    const Handle file(CreateFileW(WindowsFile::win32Path(path).c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.isOpen())
        WindowsFile::markForDeletion(file.get(), true);
}

bool isFile(const QString &path, const FileIdentity &identity)
{
    return identityAtPath(WindowsFile::win32Path(path)).sameFile(identity);
}

} // namespace

LeftoverNote::LeftoverNote(const QString &stateFolder, const QString &newFile)
    : m_newFile(newFile)
{
    if (!makeStateFolder(stateFolder))
        return;
    const QString path = QDir(stateFolder).filePath(
        u"leftover-%1"_s.arg(QRandomGenerator::system()->generate(), 8, 16, QChar(u'0')));
    Handle file(CreateFileW(WindowsFile::win32Path(path).c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.isOpen())
        return;
    // Not flushed: it matters only after the program is ended, when what it
    // wrote is still in the system's cache.
    const QByteArray text = noteText({{}, newFile, {}, {}});
    if (!WindowsFile::writeAll(file.get(), text.constData(), text.size())) {
        file = Handle();
        DeleteFileW(WindowsFile::win32Path(path).c_str());
        return;
    }
    m_path = path;
    m_file = std::move(file);
}

LeftoverNote::~LeftoverNote()
{
    if (m_path.isEmpty())
        return;
    m_file = Handle();
    DeleteFileW(WindowsFile::win32Path(m_path).c_str());
}

void LeftoverNote::nameReplace(const QString &log, const QString &movedAside, const FileIdentity &newIdentity)
{
    if (!m_file.isOpen())
        return;
    // Flushed: a moved-aside log must be found again after a power cut too.
    const QByteArray text = noteText({log, m_newFile, movedAside, newIdentity});
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(m_file.get(), start, nullptr, FILE_BEGIN)
        || !WindowsFile::writeAll(m_file.get(), text.constData(), text.size()) || !SetEndOfFile(m_file.get())) {
        return;
    }
    FlushFileBuffers(m_file.get());
}

void LeftoverNote::keep()
{
    m_file = Handle();
    m_path.clear();
}

QStringList removeLeftovers(const QString &stateFolder)
{
    QStringList messages;
    const QDir dir(stateFolder);
    for (const QString &name : dir.entryList({u"leftover-*"_s}, QDir::Files | QDir::Hidden | QDir::System)) {
        const QString path = dir.filePath(name);
        QByteArray text;
        {
            // Held without sharing by a repair running now: not waited for.
            Handle file(CreateFileW(WindowsFile::win32Path(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!file.isOpen())
                continue;
            text.resize(64 << 10);
            const qint64 got = WindowsFile::readUpTo(file.get(), text.data(), text.size());
            text.truncate(std::max<qint64>(got, 0));
        }
        const std::optional<Note> parsed = parseNote(text);
        if (parsed && parsed->log.isEmpty()) {
            // Ended before any replace: the new file alone, if it was made.
            removeUnheld(parsed->newFile);
        } else if (const std::optional<Note> &note = parsed) {
            // Cut off inside the replace: the log moved aside, the new file not
            // moved in. The log goes back to its name.
            if (!exists(note->log) && exists(note->movedAside)) {
                MoveFileExW(WindowsFile::win32Path(note->movedAside).c_str(), WindowsFile::win32Path(note->log).c_str(),
                            MOVEFILE_WRITE_THROUGH);
            }
            if (!exists(note->log))
                continue;
            DeleteFileW(WindowsFile::win32Path(note->newFile).c_str());
            if (exists(note->movedAside)) {
                if (isFile(note->log, note->newIdentity))
                    DeleteFileW(WindowsFile::win32Path(note->movedAside).c_str());
                else
                    messages.append(FileErrors::interruptedRepairNotUndone(note->log, note->movedAside));
            }
        }
        DeleteFileW(WindowsFile::win32Path(path).c_str());
    }
    return messages;
}
