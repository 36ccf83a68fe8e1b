#include "LeftoverNote.h"

#include "FileErrors.h"
#include "FileIdentity.h"
#include "LeftoverFiles.h"
#include "RecordText.h"
#include "StateFolder.h"
#include "VolumeAnswers.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <optional>

using namespace Qt::StringLiterals;
using WindowsFile::Handle;

namespace {

const QByteArray NoteKind = "zeved leftovers 1";

// How long a start asks after a note's folder before it leaves the note for
// a later start.
constexpr DWORD FolderBoundMs = 1000;

struct Note
{
    QString log;
    QString newFile;
    QString movedAside;
    QByteArray block;
    // Written by earlier versions instead of the block.
    FileIdentity newIdentity;
};

QByteArray noteText(const Note &note)
{
    RecordFields fields{{"new", note.newFile.toUtf8()}};
    if (!note.log.isEmpty()) {
        fields.insert("log", note.log.toUtf8());
        fields.insert("old", note.movedAside.toUtf8());
        fields.insert("block", note.block);
    }
    return recordText(NoteKind, fields);
}

std::optional<Note> parseNote(const QByteArray &text)
{
    const std::optional<RecordFields> fields = parseRecordText(NoteKind, text);
    if (!fields)
        return {};
    Note note{QString::fromUtf8(fields->value("log")), QString::fromUtf8(fields->value("new")),
              QString::fromUtf8(fields->value("old")), fields->value("block"), {}};
    bool volume = false;
    bool index = false;
    note.newIdentity.volume = fields->value("volume").toULongLong(&volume);
    note.newIdentity.index = fields->value("index").toULongLong(&index);
    note.newIdentity.indexHigh = fields->value("index-high").toULongLong();
    // A note that names a new file alone is one written before any replace.
    if (note.newFile.isEmpty()
        || (!note.log.isEmpty() && (note.movedAside.isEmpty() || (note.block.isEmpty() && (!volume || !index))))) {
        return {};
    }
    return note;
}

bool writeNote(HANDLE file, const QByteArray &text)
{
    LARGE_INTEGER start{};
    return SetFilePointerEx(file, start, nullptr, FILE_BEGIN) && WindowsFile::writeAll(file, text.constData(), text.size())
        && SetEndOfFile(file) && VolumeAnswers::current().flush(file);
}

std::wstring wide(const QString &path)
{
    return WindowsFile::win32Path(path);
}

bool exists(const QString &path)
{
    return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// False where it is still there: held by a program that does not let it go.
bool removeUnheld(const QString &path)
{
    const Handle file(CreateFileW(wide(path).c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.isOpen())
        return WindowsFile::markForDeletion(file.get(), true);
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

Handle openToRead(const QString &path)
{
    return Handle(CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// The log's name holds the block followed by every byte of the moved-aside
// log: removing that one loses nothing. Told by the bytes, not by IDs, which
// a rename changes on FAT and which some volumes do not give.
bool holdsBlockThenOld(const QString &log, const QString &movedAside, const QByteArray &block)
{
    const Handle logFile = openToRead(log);
    const Handle oldFile = openToRead(movedAside);
    FileIdentity logIdentity;
    FileIdentity oldIdentity;
    if (!logFile.isOpen() || !oldFile.isOpen() || !identify(logFile.get(), logIdentity)
        || !identify(oldFile.get(), oldIdentity) || logIdentity.size < block.size() + oldIdentity.size) {
        return false;
    }
    QByteArray head(block.size(), Qt::Uninitialized);
    if (WindowsFile::readUpToAt(logFile.get(), head.data(), head.size(), 0) != head.size() || head != block)
        return false;
    constexpr qint64 Chunk = 1 << 20;
    QByteArray fromLog(Chunk, Qt::Uninitialized);
    QByteArray fromOld(Chunk, Qt::Uninitialized);
    for (qint64 done = 0; done < oldIdentity.size; done += Chunk) {
        const qint64 length = std::min(Chunk, oldIdentity.size - done);
        if (WindowsFile::readUpToAt(logFile.get(), fromLog.data(), length, block.size() + done) != length
            || WindowsFile::readUpToAt(oldFile.get(), fromOld.data(), length, done) != length
            || fromLog.left(length) != fromOld.left(length)) {
            return false;
        }
    }
    return true;
}

bool newFileReachedTheLog(const Note &note)
{
    if (!note.block.isEmpty())
        return holdsBlockThenOld(note.log, note.movedAside, note.block);
    return identityAtPath(wide(note.log)).sameFile(note.newIdentity);
}

} // namespace

LeftoverNote::LeftoverNote(const QString &stateFolder, const QString &newFile)
    : m_newFile(newFile)
{
    if (!makeStateFolder(stateFolder))
        return;
    const QString path = QDir(stateFolder).filePath(
        u"leftover-%1"_s.arg(QRandomGenerator::system()->generate(), 8, 16, QChar(u'0')));
    Handle file(CreateFileW(wide(path).c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                            nullptr));
    if (!file.isOpen())
        return;
    m_path = path;
    m_file = std::move(file);
    // On the disk before the file it names exists: a note that a power cut
    // left empty would name nothing, and the new file would stay for good.
    if (!writeNote(m_file.get(), noteText({{}, newFile, {}, {}, {}})))
        drop();
}

LeftoverNote::~LeftoverNote()
{
    drop();
}

void LeftoverNote::drop()
{
    if (m_path.isEmpty())
        return;
    m_file = Handle();
    DeleteFileW(wide(m_path).c_str());
    m_path.clear();
}

bool LeftoverNote::nameReplace(const QString &log, const QString &movedAside, const QByteArray &block)
{
    if (!m_file.isOpen())
        return false;
    // On the disk before the replace: a moved-aside log must be found again
    // after a power cut too.
    if (writeNote(m_file.get(), noteText({log, m_newFile, movedAside, block, {}})))
        return true;
    drop();
    return false;
}

void LeftoverNote::keep()
{
    m_file = Handle();
    m_path.clear();
}

QStringList settleLeftoverFiles(const QString &stateFolder)
{
    QStringList messages;
    const QDir dir(stateFolder);
    for (const QString &name : dir.entryList({u"leftover-*"_s}, QDir::Files | QDir::Hidden | QDir::System)) {
        const QString path = dir.filePath(name);
        QByteArray text;
        {
            // Held without sharing by a repair running now: not waited for.
            Handle file(CreateFileW(wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!file.isOpen())
                continue;
            text.resize(64 << 10);
            const qint64 got = WindowsFile::readUpTo(file.get(), text.data(), text.size());
            text.truncate(std::max<qint64>(got, 0));
        }
        // What cannot be read was cut off before its new file was made: the
        // note is written to the disk first.
        if (const std::optional<Note> note = parseNote(text)) {
            if (!WindowsFile::folderAnswers(QFileInfo(note->newFile).absolutePath(), FolderBoundMs))
                continue;
            if (note->log.isEmpty()) {
                // Ended before any replace: the new file alone, if it was made.
                if (!removeUnheld(note->newFile))
                    continue;
            } else {
                // Cut off inside the replace: the log moved aside, the new file
                // not moved in. The log goes back to its name.
                if (!exists(note->log) && exists(note->movedAside)) {
                    MoveFileExW(wide(note->movedAside).c_str(), wide(note->log).c_str(), MOVEFILE_WRITE_THROUGH);
                }
                if (!exists(note->log) && exists(note->movedAside))
                    continue;
                if (!removeUnheld(note->newFile))
                    continue;
                if (exists(note->movedAside)) {
                    if (newFileReachedTheLog(*note))
                        DeleteFileW(wide(note->movedAside).c_str());
                    else
                        messages.append(FileErrors::interruptedRepairNotUndone(note->log, note->movedAside));
                }
            }
        }
        DeleteFileW(wide(path).c_str());
    }
    return messages;
}
