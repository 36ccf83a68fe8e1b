#include "InPlaceBackup.h"

#include "FileErrors.h"
#include "FileNameBytes.h"
#include "RecordText.h"
#include "SameBytes.h"
#include "SmallFile.h"
#include "StateFolder.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <optional>

using namespace Qt::StringLiterals;
using BackupFiles::File;
using BackupFiles::Identity;
using BackupFiles::Native;

namespace {

const QByteArray RecordKind = "zeved in-place backup 1";
const QString RecordSuffix = u".restore"_s;
// A record whose log was left to what someone else wrote: the user has been
// told of its copy, and no start puts that log back.
const QString FailedSuffix = u".failed"_s;
// Beside a record whose log a start could not reach: how many starts missed
// it, so that the user is told once, not at every start.
const QString MissedSuffix = u".missed"_s;
// A disk may be away for a start or two (a stick unplugged, a share offline,
// a letter that answers while its disk is absent); past that, the user is
// told where the copy is.
constexpr int StartsBeforeTelling = 3;

const QByteArray CompletedLine = recordLine("completed", "1");

struct Record
{
    QString log;
    QString copy;
    Identity identity;
    QByteArray block;
    bool completed = false;
};

QByteArray recordText(const Record &record)
{
    return recordText(RecordKind, {{"log", FileNameBytes::encode(record.log)},
                                   {"copy", FileNameBytes::encode(record.copy)},
                                   {"volume", QByteArray::number(record.identity.volume)},
                                   {"index", QByteArray::number(record.identity.index)},
                                   {"index-high", QByteArray::number(record.identity.indexHigh)},
                                   {"size", QByteArray::number(record.identity.size)},
                                   {"block", record.block}});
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
    record.log = FileNameBytes::decode(fields->value("log"));
    record.copy = FileNameBytes::decode(fields->value("copy"));
    record.identity.volume = fields->value("volume").toULongLong(&volume);
    record.identity.index = fields->value("index").toULongLong(&index);
    record.identity.indexHigh = fields->value("index-high").toULongLong();
    record.identity.size = fields->value("size").toLongLong(&size);
    record.block = fields->value("block");
    record.completed = fields->value("completed") == "1";
    if (!volume || !index || !size || record.log.isEmpty() || record.copy.isEmpty() || record.identity.size < 0)
        return {};
    return record;
}

enum class PutBack {
    Done,
    // Nothing was written: the log is as it was before the attempt.
    LogUntouched,
    // Written in part, or not made durable.
    Failed,
};

bool copyOldBytesBack(Native copy, qint64 size, Native log)
{
    try {
        return BackupFiles::copyToEnd(copy, 0, log, 0, {}) >= size;
    } catch (const RepairError &) {
        return false;
    }
}

// Cut first, for the reasons InPlaceBackup::putBackOrKeep gives.
PutBack writeBack(Native copy, qint64 size, Native log)
{
    if (!BackupFiles::resize(log, size))
        return PutBack::LogUntouched;
    return copyOldBytesBack(copy, size, log) && BackupFiles::flush(log) ? PutBack::Done : PutBack::Failed;
}

// Another program appended after the repaired bytes (once a repair cut off
// no longer held the log, or one that outlasted the system's wait): the old
// bytes go back, and what it appended is moved to follow them. Nothing is
// cut until both are in place.
PutBack writeBackKeepingAppended(Native copy, qint64 size, Native log, qint64 appendedFrom)
{
    if (!copyOldBytesBack(copy, size, log))
        return PutBack::Failed;
    constexpr qint64 Chunk = 1 << 20;
    QByteArray appended(Chunk, Qt::Uninitialized);
    qint64 to = size;
    for (qint64 from = appendedFrom;;) {
        const qint64 got = BackupFiles::readAt(log, appended.data(), Chunk, from);
        if (got < 0 || (got > 0 && !BackupFiles::writeAt(log, appended.left(got), to)))
            return PutBack::Failed;
        from += got;
        to += got;
        if (got > 0)
            continue;
        // Appended to even now: that is moved too, before the cut.
        const std::optional<Identity> now = BackupFiles::identify(log);
        if (!now)
            return PutBack::Failed;
        if (now->size == from)
            break;
    }
    return BackupFiles::resize(log, to) && BackupFiles::flush(log) ? PutBack::Done : PutBack::Failed;
}

void removeCopyAt(const QString &copy)
{
    BackupFiles::removeDurably(copy);
    BackupFiles::removeEmptyFolder(QFileInfo(copy).path());
}

} // namespace

InPlaceBackup::InPlaceBackup(const QString &stateFolder, Native log, const QString &logPath,
                             const Identity &logIdentity, const QByteArray &block,
                             const std::function<void(qint64)> &copiedSoFar)
{
    // Whatever keeps the copy from being made, a full disk included, is the
    // state folder's: the message names it, not the log.
    const auto stateFolderFails = [&] { return FileErrors::cannotCreate(stateFolder); };
    if (!makeStateFolder(stateFolder))
        throw stateFolderFails();
    File making = BackupFiles::lockFolder(stateFolder, BackupFiles::FolderUse::Making);
    const QString folder = BackupFiles::createFolder(stateFolder, u"backup-"_s);
    if (folder.isEmpty())
        throw stateFolderFails();
    m_copyPath = folder + u'/' + QFileInfo(logPath).fileName();
    m_blockSize = block.size();
    try {
        m_copy = BackupFiles::createNew(m_copyPath, BackupFiles::Holding::Held);
        if (!m_copy.isOpen())
            throw stateFolderFails();
        making = File();
        // A write error of the copy's is the state folder's; what the
        // caller's report throws passes as it is.
        bool reporting = false;
        const auto report = [&](qint64 copied) {
            if (!copiedSoFar)
                return;
            reporting = true;
            copiedSoFar(copied);
            reporting = false;
        };
        try {
            m_size = BackupFiles::copyToEnd(log, 0, m_copy.get(), 0, report);
        } catch (const RepairError &error) {
            if (!reporting && error.text() == FileErrors::writeError().text())
                throw stateFolderFails();
            throw;
        }
        if (!BackupFiles::flush(m_copy.get()))
            throw stateFolderFails();

        // The record appears whole or not at all. It stays open, so that it
        // can be marked completed later.
        const QString partial = folder + u".partial"_s;
        Identity copied = logIdentity;
        copied.size = m_size;
        const QByteArray text = recordText(Record{logPath, m_copyPath, copied, block});
        m_recordFile = BackupFiles::createNew(partial, BackupFiles::Holding::Shared);
        if (!m_recordFile.isOpen() || !BackupFiles::writeAt(m_recordFile.get(), text, 0)
            || !BackupFiles::flush(m_recordFile.get())) {
            m_recordFile = File();
            BackupFiles::removeDurably(partial);
            throw stateFolderFails();
        }
        if (!BackupFiles::renameDurably(partial, folder + RecordSuffix)) {
            m_recordFile = File();
            BackupFiles::removeDurably(partial);
            BackupFiles::removeDurably(folder + RecordSuffix);
            throw stateFolderFails();
        }
        m_record = folder + RecordSuffix;
    } catch (...) {
        removeCopy();
        throw;
    }
}

InPlaceBackup::~InPlaceBackup()
{
    if (!m_kept && !m_logWritten)
        discard();
}

bool InPlaceBackup::putBackOrKeep(Native log, const QString &error, bool logRepaired)
{
    const std::optional<Identity> now = BackupFiles::identify(log);
    const PutBack outcome = now && now->size > m_size + m_blockSize
        ? writeBackKeepingAppended(m_copy.get(), m_size, log, m_size + m_blockSize)
        : writeBack(m_copy.get(), m_size, log);
    if (outcome == PutBack::Done) {
        discard();
        return true;
    }
    // The next start puts it back.
    m_kept = true;
    if (outcome == PutBack::Failed || !logRepaired)
        throw FileErrors::oldBytesKeptAt(error, m_copyPath);
    return false;
}

bool InPlaceBackup::complete()
{
    if (!m_record.isEmpty()) {
        const std::optional<Identity> record = BackupFiles::identify(m_recordFile.get());
        if (!record)
            return false;
        const bool marked = BackupFiles::writeAt(m_recordFile.get(), CompletedLine, record->size)
            && BackupFiles::flush(m_recordFile.get());
        if (!marked) {
            // A mark that is not durable is taken back, so that a start does
            // not take the record for done. Where the record itself can go
            // (a full disk still removes a file), no start undoes the repair.
            BackupFiles::resize(m_recordFile.get(), record->size);
            BackupFiles::flush(m_recordFile.get());
        }
        m_recordFile = File();
        // Marked: whether or not it goes now, no start undoes the repair.
        if (!BackupFiles::removeDurably(m_record) && !marked)
            return false;
        m_record.clear();
    }
    removeCopy();
    return true;
}

void InPlaceBackup::discard()
{
    if (!m_record.isEmpty()) {
        m_recordFile = File();
        if (!BackupFiles::removeDurably(m_record)) {
            m_kept = true;
            return;
        }
        m_record.clear();
    }
    removeCopy();
}

void InPlaceBackup::removeCopy()
{
    // Closed first: a held copy cannot be removed on every system.
    m_copy = File();
    if (!m_copyPath.isEmpty())
        removeCopyAt(m_copyPath);
    m_copyPath.clear();
}

namespace {

enum class Restore {
    // Put back.
    Done,
    // The log holds all its old bytes, and after them only what another
    // program appended since: nothing to put back, nothing to say.
    Untouched,
    // Its repair succeeded and was reported: nothing to put back.
    Completed,
    // Its copy is gone: nothing can be put back.
    Stale,
    // The log was written or replaced by someone else since, or is gone:
    // left alone, the copy kept, the user told once.
    Changed,
    // The log could not be written back now: told, and tried again at the
    // next start.
    NotWritten,
    // The log or the copy cannot be reached now (a network share, a
    // removable disk): tried again at later starts, the user told once where
    // it stays away.
    Unreachable,
    InUse,
};

// The log's first bytes are the block's or the old ones: it is in one of the
// states a rewrite passes through, and no one else wrote its head since.
bool headAsRecorded(Native log, Native copy, const Record &record)
{
    const qint64 length = std::min<qint64>(record.block.size(), record.identity.size);
    QByteArray head(length, Qt::Uninitialized);
    QByteArray oldHead(length, Qt::Uninitialized);
    return BackupFiles::readAt(log, head.data(), length, 0) == length
        && BackupFiles::readAt(copy, oldHead.data(), length, 0) == length
        && (head == record.block.left(length) || head == oldHead);
}

// The log holds every old byte from `offset` on: after the block, where the
// rewrite got to its end; at its head, where the old bytes are back.
bool holdsOldBytesAt(Native log, Native copy, const Record &record, qint64 offset)
{
    return sameBytes(log, offset, copy, 0, record.identity.size);
}

// In a state that only a rewrite cut off part-way leaves: neither the whole
// repair nor the old bytes.
bool cutOffPartWay(Native log, Native copy, const Record &record, qint64 size)
{
    if (!headAsRecorded(log, copy, record))
        return false;
    const qint64 oldSize = record.identity.size;
    if (size == oldSize + record.block.size()) {
        QByteArray head(record.block.size(), Qt::Uninitialized);
        return BackupFiles::readAt(log, head.data(), head.size(), 0) != head.size() || head != record.block
            || !holdsOldBytesAt(log, copy, record, record.block.size());
    }
    if (size == oldSize)
        return !holdsOldBytesAt(log, copy, record, 0);
    // Between the two lengths: the move stopped on its way.
    return size > oldSize && size < oldSize + record.block.size();
}

Restore restoreOne(const Record &record)
{
    const BackupFiles::OpenedFile copy = BackupFiles::openHeld(record.copy);
    switch (copy.how) {
    case BackupFiles::Opened::Yes:
        break;
    case BackupFiles::Opened::InUse:
        return Restore::InUse;
    case BackupFiles::Opened::Gone:
        return Restore::Stale;
    case BackupFiles::Opened::Failed:
        return Restore::Unreachable;
    }
    const std::optional<Identity> copyIdentity = BackupFiles::identify(copy.file.get());
    if (!copyIdentity)
        return Restore::Unreachable;
    // Made whole before its record appeared: a copy of another length was
    // changed since, and is still kept.
    if (copyIdentity->size != record.identity.size)
        return record.completed ? Restore::Completed : Restore::Changed;

    // The log must still be the file the copy was taken from, in a state the
    // rewrite leaves it in: a log written since is not put back over.
    const BackupFiles::LogToRestore log = BackupFiles::openLogToRestore(record.log);
    switch (log.how) {
    case BackupFiles::LogOpened::Yes:
        break;
    case BackupFiles::LogOpened::Changed:
        return record.completed ? Restore::Completed : Restore::Changed;
    case BackupFiles::LogOpened::NotWritable:
        return Restore::NotWritten;
    case BackupFiles::LogOpened::InUse:
        return Restore::InUse;
    case BackupFiles::LogOpened::Unreachable:
        return Restore::Unreachable;
    }
    const Native logFile = log.file.get();
    const Native copyFile = copy.file.get();
    const std::optional<Identity> now = BackupFiles::identify(logFile);
    if (!now)
        return Restore::Unreachable;
    if (!now->regular || now->otherFile(record.identity))
        return record.completed ? Restore::Completed : Restore::Changed;
    const qint64 oldSize = record.identity.size;
    const qint64 newSize = oldSize + record.block.size();
    const bool lengthAsRewritten = now->size >= oldSize && now->size <= newSize;
    if (record.completed && !(lengthAsRewritten && cutOffPartWay(logFile, copyFile, record, now->size)))
        return Restore::Completed;
    // Its old bytes whole at its head: the rewrite wrote nothing of its own
    // there but, perhaps, its lengthening, zeros, which go where nothing
    // follows them. Anything past them was appended by another program once
    // the repair was cut off, and stays: where it follows the zeros, the user
    // is told instead.
    if (now->size > oldSize && holdsOldBytesAt(logFile, copyFile, record, 0)) {
        const qint64 lengthening = std::min(now->size, newSize) - oldSize;
        QByteArray tail(lengthening, Qt::Uninitialized);
        if (BackupFiles::readAt(logFile, tail.data(), lengthening, oldSize) != lengthening)
            return Restore::Unreachable;
        if (tail.count('\0') == lengthening && now->size <= newSize) {
            return BackupFiles::resize(logFile, oldSize) && BackupFiles::flush(logFile) ? Restore::Done
                                                                                         : Restore::NotWritten;
        }
        return tail.startsWith('\0') ? Restore::Changed : Restore::Untouched;
    }
    // Cut off part-way, then appended to once the repair no longer held the
    // log: the old bytes go back, and what was appended past the repaired
    // length follows them.
    if (now->size > newSize && headAsRecorded(logFile, copyFile, record)) {
        return writeBackKeepingAppended(copyFile, oldSize, logFile, newSize) == PutBack::Done ? Restore::Done
                                                                                              : Restore::NotWritten;
    }
    // Its old bytes whole, at their length: put back by the repair or a start
    // before, but not made durable. The user was told then; until the disk
    // takes the flush it is tried again without a word.
    if (now->size == oldSize && holdsOldBytesAt(logFile, copyFile, record, 0))
        return BackupFiles::flush(logFile) ? Restore::Done : Restore::Unreachable;
    if (!lengthAsRewritten || !headAsRecorded(logFile, copyFile, record))
        return Restore::Changed;
    return writeBack(copyFile, oldSize, logFile) == PutBack::Done ? Restore::Done : Restore::NotWritten;
}

QStringList namesIn(const QDir &dir, const QString &pattern, QDir::Filters filters)
{
    return dir.entryList({pattern}, filters | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// One more start that could not reach the record's log; true the one time
// the user is to be told. Counted in a file of its own beside the record,
// which keeps its text as its repair wrote it.
bool missedOnceMore(const QString &recordPath)
{
    const QString counter = recordPath + MissedSuffix;
    const int missed = readSmallFile(counter).trimmed().toInt() + 1;
    if (missed > StartsBeforeTelling)
        return false;
    const QString partial = counter + u".partial"_s;
    BackupFiles::removeDurably(partial);
    const File file = BackupFiles::createNew(partial, BackupFiles::Holding::Shared);
    if (!file.isOpen() || !BackupFiles::writeAt(file.get(), QByteArray::number(missed), 0)
        || !BackupFiles::flush(file.get())) {
        BackupFiles::removeDurably(partial);
        return false;
    }
    return BackupFiles::renameDurably(partial, counter) && missed == StartsBeforeTelling;
}

void settleRecord(const QString &recordPath, const Record &record, QStringList &messages)
{
    const Restore outcome = restoreOne(record);
    switch (outcome) {
    case Restore::InUse:
        break;
    case Restore::Changed:
        BackupFiles::renameDurably(recordPath, recordPath + FailedSuffix);
        BackupFiles::removeDurably(recordPath + MissedSuffix);
        messages.append(FileErrors::interruptedRepairNotUndone(record.log, record.copy));
        break;
    case Restore::Unreachable:
        if (!missedOnceMore(recordPath))
            break;
        [[fallthrough]];
    case Restore::NotWritten:
        messages.append(FileErrors::interruptedRepairNotUndone(record.log, record.copy));
        break;
    case Restore::Completed:
    case Restore::Stale:
    case Restore::Untouched:
    case Restore::Done:
        if (!BackupFiles::removeDurably(recordPath))
            break;
        BackupFiles::removeDurably(recordPath + MissedSuffix);
        removeCopyAt(record.copy);
        if (outcome == Restore::Done)
            messages.append(FileErrors::interruptedRepairUndone(record.log));
        break;
    }
}

} // namespace

QString settleInterruptedRewritesOf(const QString &stateFolder, const QString &logPath,
                                   const BackupFiles::Identity &logIdentity)
{
    const QDir dir(stateFolder);
    for (const QString &name : namesIn(dir, u"backup-*"_s + RecordSuffix, QDir::Files)) {
        const QString recordPath = stateFolder + u'/' + name;
        const std::optional<Record> record = parseRecord(readSmallFile(recordPath));
        if (!record || (record->log != logPath && !record->identity.sameFile(logIdentity)))
            continue;
        // Only what settles without a word to the user is settled here: the
        // rest waits for a start, which tells of it.
        switch (restoreOne(*record)) {
        case Restore::Done:
        case Restore::Completed:
        case Restore::Stale:
        case Restore::Untouched:
            if (!BackupFiles::removeDurably(recordPath))
                return record->copy;
            BackupFiles::removeDurably(recordPath + MissedSuffix);
            removeCopyAt(record->copy);
            break;
        default:
            return record->copy;
        }
    }
    return {};
}

QStringList restoreInterruptedRewrites(const QString &stateFolder)
{
    QStringList messages;
    const QDir dir(stateFolder);
    // Alone, or not at all: a later start removes what is left then.
    const File sweeping = BackupFiles::lockFolder(stateFolder, BackupFiles::FolderUse::Sweeping);
    const auto pathOf = [&](const QString &name) { return stateFolder + u'/' + name; };

    QStringList recorded;
    for (const QString &name : namesIn(dir, u"backup-*"_s + RecordSuffix, QDir::Files)) {
        recorded.append(name.chopped(RecordSuffix.size()));
        if (const std::optional<Record> record = parseRecord(readSmallFile(pathOf(name))))
            settleRecord(pathOf(name), *record, messages);
    }
    // A copy the user was told of and has removed since: its record has no
    // more to say.
    for (const QString &name : namesIn(dir, u"backup-*"_s + RecordSuffix + FailedSuffix, QDir::Files)) {
        const std::optional<Record> record = parseRecord(readSmallFile(pathOf(name)));
        if (record && BackupFiles::openHeld(record->copy).how == BackupFiles::Opened::Gone)
            BackupFiles::removeDurably(pathOf(name));
    }
    // A copy without a record, and a record not finished: a backup cut off
    // before its log was touched.
    const QStringList folders = sweeping.isOpen() ? namesIn(dir, u"backup-*"_s, QDir::Dirs) : QStringList();
    for (const QString &name : folders) {
        if (recorded.contains(name) || QFileInfo::exists(pathOf(name + RecordSuffix + FailedSuffix)))
            continue;
        const QString copyFolder = pathOf(name);
        const QStringList copies = namesIn(QDir(copyFolder), u"*"_s, QDir::Files);
        // Not waited for: a repair running now holds its copy for long.
        const bool held = !std::all_of(copies.begin(), copies.end(), [&](const QString &copy) {
            return BackupFiles::removeUnlessHeld(copyFolder + u'/' + copy);
        });
        if (held)
            continue;
        BackupFiles::removeDurably(pathOf(name + u".partial"_s));
        BackupFiles::removeEmptyFolder(copyFolder);
    }
    return messages;
}
