#include "InPlaceBackup.h"

#include "ByteCopy.h"
#include "FileErrors.h"
#include "RecordText.h"
#include "StateFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <optional>

using namespace Qt::StringLiterals;
using WindowsFile::Handle;

namespace {

const QByteArray RecordKind = "zeved in-place backup 1";
const QString RecordSuffix = u".restore"_s;
const QString DoneSuffix = u".done"_s;

struct Record
{
    QString log;
    QString copy;
    QByteArray block;
    FileIdentity identity;
};

QByteArray recordText(const Record &record)
{
    return recordText(RecordKind, {{"log", record.log.toUtf8()},
                                   {"copy", record.copy.toUtf8()},
                                   {"block", record.block},
                                   {"volume", QByteArray::number(record.identity.volume)},
                                   {"index", QByteArray::number(record.identity.index)},
                                   {"index-high", QByteArray::number(record.identity.indexHigh)},
                                   {"size", QByteArray::number(record.identity.size)}});
}

std::optional<Record> parseRecord(const QByteArray &text)
{
    const std::optional<RecordFields> fields = parseRecordText(RecordKind, text);
    if (!fields)
        return {};
    Record record;
    bool volume = false;
    bool index = false;
    bool size = false;
    record.log = QString::fromUtf8(fields->value("log"));
    record.copy = QString::fromUtf8(fields->value("copy"));
    record.block = fields->value("block");
    record.identity.volume = fields->value("volume").toULongLong(&volume);
    record.identity.index = fields->value("index").toULongLong(&index);
    record.identity.indexHigh = fields->value("index-high").toULongLong();
    record.identity.size = fields->value("size").toLongLong(&size);
    if (!volume || !index || !size || record.log.isEmpty() || record.copy.isEmpty() || record.block.isEmpty()
        || record.identity.size < 0) {
        return {};
    }
    return record;
}

std::wstring wide(const QString &path)
{
    return WindowsFile::win32Path(path);
}

bool writeDurably(const QString &path, const QByteArray &bytes)
{
    Handle file(CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                            nullptr));
    return file.isOpen() && WindowsFile::writeAll(file.get(), bytes.constData(), bytes.size())
        && FlushFileBuffers(file.get());
}

QByteArray readSmallFile(const QString &path)
{
    Handle file(CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    QByteArray text(64 << 10, Qt::Uninitialized);
    const qint64 got = file.isOpen() ? WindowsFile::readUpTo(file.get(), text.data(), text.size()) : -1;
    return got < 0 ? QByteArray() : text.left(got);
}

bool moveDurably(const QString &from, const QString &to)
{
    return WindowsFile::retryWhileBusy([&] {
        return MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
            != FALSE;
    });
}

bool removeFile(const QString &path)
{
    return WindowsFile::retryWhileBusy([&] { return DeleteFileW(wide(path).c_str()) != FALSE; })
        || GetLastError() == ERROR_FILE_NOT_FOUND;
}

void removeCopy(const QString &copy)
{
    removeFile(copy);
    RemoveDirectoryW(wide(QFileInfo(copy).path()).c_str());
}

// Copies the old bytes back over the log, cuts it to its old length and
// flushes it. Whatever stopped the repair, this needs no more room than the
// log had.
bool writeBack(HANDLE copy, qint64 size, HANDLE log)
{
    try {
        if (copyToEnd(copy, 0, log, 0) != size)
            return false;
    } catch (const RepairError &) {
        return false;
    }
    return WindowsFile::resize(log, size) && FlushFileBuffers(log);
}

QString newBackupFolder(const QString &stateFolder)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString folder = QDir(stateFolder).filePath(
            u"backup-%1"_s.arg(QRandomGenerator::system()->generate(), 8, 16, QChar(u'0')));
        if (CreateDirectoryW(wide(folder).c_str(), nullptr))
            return folder;
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    return {};
}

} // namespace

InPlaceBackup::InPlaceBackup(const QString &stateFolder, HANDLE logFile, const QString &logPath,
                             const FileIdentity &logIdentity, const QByteArray &block,
                             const std::function<void(qint64)> &copiedSoFar)
{
    if (!makeStateFolder(stateFolder))
        throw FileErrors::cannotCreate(stateFolder);
    m_folder = newBackupFolder(stateFolder);
    if (m_folder.isEmpty())
        throw FileErrors::cannotCreate(stateFolder);
    m_copyPath = QDir(m_folder).filePath(QFileInfo(logPath).fileName());
    try {
        // No sharing: another instance starting meanwhile must not take the
        // copy for one left by a crash.
        m_copy = Handle(CreateFileW(wide(m_copyPath).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!m_copy.isOpen())
            throw FileErrors::cannotCreate(m_copyPath);
        m_size = copyToEnd(logFile, 0, m_copy.get(), 0, copiedSoFar);
        if (!FlushFileBuffers(m_copy.get()))
            throw FileErrors::writeError();

        // The record appears whole or not at all.
        const QString partial = m_folder + u".partial"_s;
        FileIdentity copied = logIdentity;
        copied.size = m_size;
        const Record record{logPath, m_copyPath, block, copied};
        if (!writeDurably(partial, recordText(record))) {
            removeFile(partial);
            throw FileErrors::writeError();
        }
        m_record = m_folder + RecordSuffix;
        if (!moveDurably(partial, m_record)) {
            removeFile(partial);
            m_record.clear();
            throw FileErrors::writeError();
        }
    } catch (...) {
        m_copy = Handle();
        removeCopy(m_copyPath);
        throw;
    }
}

InPlaceBackup::~InPlaceBackup()
{
    if (m_kept)
        return;
    // A record that cannot be marked done is left, with its copy, for the
    // next start, which checks the log before it puts anything back.
    if (!m_record.isEmpty() && !discard())
        return;
    m_copy = Handle();
    removeCopy(m_copyPath);
}

bool InPlaceBackup::putBack(HANDLE logFile) const
{
    return writeBack(m_copy.get(), m_size, logFile);
}

bool InPlaceBackup::discard()
{
    if (!m_record.isEmpty()) {
        const QString done = m_record + DoneSuffix;
        if (!moveDurably(m_record, done))
            return false;
        m_record.clear();
        removeFile(done);
    }
    m_copy = Handle();
    if (!m_copyPath.isEmpty())
        removeCopy(m_copyPath);
    m_copyPath.clear();
    return true;
}

namespace {

enum class Restore {
    // Put back.
    Done,
    // Cut off before the block was written: the log holds its old bytes.
    AlreadyOld,
    // Its copy is gone: nothing can be put back.
    Stale,
    // The log was written or replaced by someone else since, or is gone from
    // a folder that is there: left alone, the copy kept, the user told once.
    Changed,
    // The log could not be written back now: told, and tried again at the
    // next start.
    NotWritten,
    // The log's folder is not there now (a stick unplugged, a share offline)
    // or does not answer soon: tried again at a later start, silently.
    Unreachable,
    InUse,
};

// How long a start asks after a log's folder before it leaves the record for
// a later start: the window waits for the start.
constexpr DWORD FolderBoundMs = 1000;

// Why a log could not be opened.
Restore notOpened(DWORD error)
{
    switch (error) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return Restore::InUse;
    case ERROR_FILE_NOT_FOUND:
        // Its folder answered just before: the log itself is gone.
        return Restore::Changed;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
        return Restore::NotWritten;
    default:
        return Restore::Unreachable;
    }
}

// The log as the cut-off rewrite may have left it: the same file, no shorter
// than its old bytes and no longer than block and old bytes, with the block,
// or the old bytes' start, at its head. Where the volume gives no file IDs,
// its length and head alone tell.
Restore restoreOne(const Record &record)
{
    if (!WindowsFile::folderAnswers(QFileInfo(record.log).absolutePath(), FolderBoundMs))
        return Restore::Unreachable;
    Handle copy(CreateFileW(wide(record.copy).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!copy.isOpen()) {
        const DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION)
            return Restore::InUse;
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Restore::Stale : Restore::Unreachable;
    }
    FileIdentity copyIdentity;
    if (!identify(copy.get(), copyIdentity))
        return Restore::Unreachable;
    if (copyIdentity.size != record.identity.size)
        return Restore::Changed;
    HANDLE opened = INVALID_HANDLE_VALUE;
    WindowsFile::retryWhileBusy([&] {
        opened = CreateFileW(wide(record.log).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        return opened != INVALID_HANDLE_VALUE;
    });
    Handle log(opened);
    // Held by another program (the chat client, an antivirus): the record
    // stays for a later start.
    if (!log.isOpen())
        return notOpened(GetLastError());
    FileIdentity now;
    if (GetFileType(log.get()) != FILE_TYPE_DISK)
        return Restore::Changed;
    if (!identify(log.get(), now))
        return Restore::Unreachable;
    if (now.otherFile(record.identity) || now.size < record.identity.size
        || now.size > record.identity.size + record.block.size()) {
        return Restore::Changed;
    }
    QByteArray head(record.block.size(), Qt::Uninitialized);
    const qint64 got = WindowsFile::readUpToAt(log.get(), head.data(), head.size(), 0);
    if (got < 0)
        return Restore::Unreachable;
    head.truncate(got);
    if (head != record.block) {
        // Cut off before the block was written: the log still holds its old
        // bytes, which the copy confirms.
        QByteArray old(head.size(), Qt::Uninitialized);
        const qint64 read = WindowsFile::readUpToAt(copy.get(), old.data(), old.size(), 0);
        return now.size == record.identity.size && read == got && old.left(read) == head ? Restore::AlreadyOld
                                                                                          : Restore::Changed;
    }
    return writeBack(copy.get(), record.identity.size, log.get()) ? Restore::Done : Restore::NotWritten;
}

QStringList namesIn(const QDir &dir, const QString &pattern, QDir::Filters filters)
{
    return dir.entryList({pattern}, filters | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

} // namespace

QStringList restoreInterruptedRewrites(const QString &stateFolder)
{
    QStringList messages;
    const QDir dir(stateFolder);

    QStringList recorded;
    for (const QString &name : namesIn(dir, u"backup-*.restore"_s, QDir::Files)) {
        const QString recordPath = dir.filePath(name);
        recorded.append(name.chopped(RecordSuffix.size()));
        const std::optional<Record> record = parseRecord(readSmallFile(recordPath));
        if (!record)
            continue;
        switch (restoreOne(*record)) {
        case Restore::InUse:
        case Restore::Unreachable:
            break;
        case Restore::NotWritten:
            messages.append(FileErrors::interruptedRepairNotUndone(record->log, record->copy));
            break;
        case Restore::Changed:
            messages.append(FileErrors::interruptedRepairNotUndone(record->log, record->copy));
            // Told once; the copy stays for the user.
            moveDurably(recordPath, recordPath + u".failed"_s);
            break;
        case Restore::Stale:
            removeFile(recordPath);
            removeCopy(record->copy);
            break;
        case Restore::Done:
        case Restore::AlreadyOld: {
            const bool told = moveDurably(recordPath, recordPath + DoneSuffix);
            removeFile(recordPath + DoneSuffix);
            if (told)
                removeCopy(record->copy);
            messages.append(FileErrors::interruptedRepairUndone(record->log));
            break;
        }
        }
    }
    // A copy without a record (a backup cut off before its log was touched,
    // or one whose record was marked done): removed unless a repair holds it.
    for (const QString &name : namesIn(dir, u"backup-*"_s, QDir::Dirs)) {
        if (recorded.contains(name) || QFileInfo::exists(dir.filePath(name + RecordSuffix + u".failed"_s)))
            continue;
        const QDir copyFolder(dir.filePath(name));
        bool inUse = false;
        for (const QString &copy : namesIn(copyFolder, u"*"_s, QDir::Files)) {
            // Not waited for: a repair running now holds its copy for long.
            if (!DeleteFileW(wide(copyFolder.filePath(copy)).c_str()))
                inUse = true;
        }
        if (inUse)
            continue;
        removeFile(dir.filePath(name + u".partial"_s));
        removeFile(dir.filePath(name + RecordSuffix + DoneSuffix));
        RemoveDirectoryW(wide(copyFolder.path()).c_str());
    }
    return messages;
}
