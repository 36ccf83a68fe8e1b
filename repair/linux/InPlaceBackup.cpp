#include "InPlaceBackup.h"

#include "ByteCopy.h"
#include "FileErrors.h"
#include "FileNameBytes.h"
#include "RecordText.h"
#include "StateFolder.h"

#include <QDir>
#include <QFileInfo>

#include <optional>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using UnixFile::Fd;

namespace {

const QByteArray RecordKind = "zeved in-place backup 1";
constexpr char RecordSuffix[] = ".restore";
// A record whose log was left to what someone else wrote: the user has been
// told of its copy, and no start puts that log back.
constexpr char FailedSuffix[] = ".failed";

// Appended to a record once its repair succeeded.
const QByteArray CompletedLine = recordLine("completed", "1");

struct Record
{
    QByteArray log;
    QByteArray copy;
    dev_t device = 0;
    ino_t inode = 0;
    qint64 size = -1;
    QByteArray block;
    bool completed = false;
};

QByteArray recordText(const Record &record)
{
    return recordText(RecordKind, {{"log", record.log},
                                   {"copy", record.copy},
                                   {"device", QByteArray::number(quint64(record.device))},
                                   {"inode", QByteArray::number(quint64(record.inode))},
                                   {"size", QByteArray::number(record.size)},
                                   {"block", record.block}});
}

std::optional<Record> parseRecord(const QByteArray &text)
{
    const std::optional<RecordFields> fields = parseRecordText(RecordKind, text);
    if (!fields)
        return {};
    Record record;
    bool device = false;
    bool inode = false;
    bool size = false;
    record.log = fields->value("log");
    record.copy = fields->value("copy");
    record.device = dev_t(fields->value("device").toULongLong(&device));
    record.inode = ino_t(fields->value("inode").toULongLong(&inode));
    record.size = fields->value("size").toLongLong(&size);
    record.block = fields->value("block");
    record.completed = fields->value("completed") == "1";
    if (!device || !inode || !size || record.log.isEmpty() || record.copy.isEmpty() || record.size < 0)
        return {};
    return record;
}

// Kept open, so that the record can be marked completed later.
Fd writeDurably(const QByteArray &path, const QByteArray &bytes)
{
    Fd fd(UnixFile::retrying(
        [&] { return ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); }));
    if (fd.isOpen() && UnixFile::writeAllAt(fd.get(), bytes.constData(), bytes.size(), 0)
        && UnixFile::retrying([&] { return ::fsync(fd.get()); }) == 0) {
        return fd;
    }
    return Fd();
}

bool removeName(const QByteArray &path)
{
    return UnixFile::retrying([&] { return ::unlink(path.constData()); }) == 0 || errno == ENOENT;
}

QByteArray readSmallFile(const QByteArray &path)
{
    const Fd fd(::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return fd.isOpen() ? UnixFile::readNote(fd.get()) : QByteArray();
}

// Cuts the log to its old length, copies the old bytes back over it and
// makes it durable. Cut first: writing over blocks the log already has needs
// no free space, and a program that appends meanwhile appends after the old
// bytes rather than into what is cut off later.
InPlaceBackup::PutBack writeBack(int copyFd, qint64 size, int logFd)
{
    if (UnixFile::retrying([&] { return ::ftruncate(logFd, size); }) != 0)
        return InPlaceBackup::PutBack::LogUntouched;
    try {
        if (copyToEnd(copyFd, 0, logFd, 0) < size)
            return InPlaceBackup::PutBack::Failed;
    } catch (const RepairError &) {
        return InPlaceBackup::PutBack::Failed;
    }
    return UnixFile::retrying([&] { return ::fsync(logFd); }) == 0 ? InPlaceBackup::PutBack::Done
                                                                 : InPlaceBackup::PutBack::Failed;
}

void removeCopy(const QByteArray &copy)
{
    removeName(copy);
    ::rmdir(UnixFile::folderOf(copy).constData());
}

} // namespace

InPlaceBackup::InPlaceBackup(const QString &stateFolder, int logFd, const QByteArray &logPath,
                             const struct stat &logInfo, const QByteArray &block,
                             const std::function<void(qint64)> &copiedSoFar)
{
    // Whatever keeps the copy from being made, a full disk included, is the
    // state folder's: the message names it, not the log.
    const auto stateFolderFails = [&] { return FileErrors::cannotCreate(stateFolder); };
    if (!makeStateFolder(stateFolder))
        throw stateFolderFails();
    const QByteArray state = FileNameBytes::encode(stateFolder);
    Fd making = UnixFile::lockFolder(state, LOCK_SH);
    m_folder = UnixFile::createTemporaryFolder(state, "backup-");
    if (m_folder.isEmpty())
        throw stateFolderFails();
    m_copy = m_folder + '/' + UnixFile::nameOf(logPath);
    try {
        m_bytes = Fd(UnixFile::retrying([&] {
            return ::open(m_copy.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        }));
        // Held while this process works on the log: another instance starting
        // meanwhile must not take the copy for one left by a crash.
        if (!m_bytes.isOpen() || UnixFile::retrying([&] { return ::flock(m_bytes.get(), LOCK_EX); }) != 0)
            throw stateFolderFails();
        making = Fd();
        try {
            m_size = copyToEnd(logFd, 0, m_bytes.get(), 0, copiedSoFar);
        } catch (const RepairError &error) {
            if (error.text() == FileErrors::writeError().text())
                throw stateFolderFails();
            throw;
        }
        if (UnixFile::retrying([&] { return ::fsync(m_bytes.get()); }) != 0)
            throw stateFolderFails();

        // The record appears whole or not at all.
        const QByteArray partial = m_folder + ".partial";
        const Record record{logPath, m_copy, logInfo.st_dev, logInfo.st_ino, m_size, block};
        m_recordFd = writeDurably(partial, recordText(record));
        if (!m_recordFd.isOpen()) {
            removeName(partial);
            throw stateFolderFails();
        }
        m_record = m_folder + RecordSuffix;
        if (UnixFile::retrying([&] { return ::rename(partial.constData(), m_record.constData()); }) != 0
            || !UnixFile::syncFolder(state)) {
            removeName(partial);
            removeName(m_record);
            m_record.clear();
            throw stateFolderFails();
        }
    } catch (...) {
        removeCopy(m_copy);
        throw;
    }
}

InPlaceBackup::~InPlaceBackup()
{
    if (!m_kept)
        discard();
}

QString InPlaceBackup::copyPath() const
{
    return FileNameBytes::decode(m_copy);
}

InPlaceBackup::PutBack InPlaceBackup::putBack(int logFd) const
{
    return writeBack(m_bytes.get(), m_size, logFd);
}

bool InPlaceBackup::complete()
{
    if (!m_record.isEmpty()) {
        struct stat info {};
        if (::fstat(m_recordFd.get(), &info) != 0)
            return false;
        if (!UnixFile::writeAllAt(m_recordFd.get(), CompletedLine.constData(), CompletedLine.size(), info.st_size)
            || UnixFile::retrying([&] { return ::fdatasync(m_recordFd.get()); }) != 0) {
            // A mark that is not durable is taken back: the caller now puts
            // the log back, and a start must not take the record for done.
            // Should even that fail, a start still looks at the log first.
            UnixFile::retrying([&] { return ::ftruncate(m_recordFd.get(), info.st_size); });
            ::fdatasync(m_recordFd.get());
            return false;
        }
        // Marked: whether or not it goes now, no start undoes the repair.
        if (removeName(m_record))
            UnixFile::syncFolder(UnixFile::folderOf(m_record));
        m_record.clear();
    }
    if (!m_copy.isEmpty()) {
        removeCopy(m_copy);
        m_copy.clear();
    }
    return true;
}

void InPlaceBackup::keepForUser()
{
    m_kept = true;
    if (m_record.isEmpty())
        return;
    const QByteArray told = m_record + FailedSuffix;
    if (UnixFile::retrying([&] { return ::rename(m_record.constData(), told.constData()); }) == 0)
        UnixFile::syncFolder(UnixFile::folderOf(m_record));
    // Else the record stays pending: a start finds the log written by
    // someone else, leaves it and tells of the copy once more.
    m_record.clear();
}

void InPlaceBackup::discard()
{
    if (!m_record.isEmpty()) {
        if (!removeName(m_record)) {
            m_kept = true;
            return;
        }
        UnixFile::syncFolder(UnixFile::folderOf(m_record));
        m_record.clear();
    }
    if (!m_copy.isEmpty()) {
        removeCopy(m_copy);
        m_copy.clear();
    }
}

namespace {

// Open and locked by a repair running in another process.
bool isInUse(const QByteArray &path)
{
    const Fd fd(::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return fd.isOpen() && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

enum class Restore {
    // Put back.
    Done,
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
    // The log's folder cannot be reached now (a network share, a removable
    // disk): tried again at the next start.
    Unreachable,
    InUse,
};

// The log's first bytes are the block's or the old ones: it is in one of the
// states a rewrite passes through, and no one else wrote its head since.
bool headAsRecorded(int log, int copy, const Record &record)
{
    const qint64 length = std::min<qint64>(record.block.size(), record.size);
    QByteArray head(length, Qt::Uninitialized);
    QByteArray oldHead(length, Qt::Uninitialized);
    return UnixFile::readAllAt(log, head.data(), length, 0) == length
        && UnixFile::readAllAt(copy, oldHead.data(), length, 0) == length
        && (head == record.block.left(length) || head == oldHead);
}

// The log holds every old byte from `offset` on: after the block, where the
// rewrite got to its end; at its head, where the old bytes are back.
bool holdsOldBytesAt(int log, int copy, const Record &record, qint64 offset)
{
    constexpr qint64 Chunk = 1 << 20;
    QByteArray fromLog(Chunk, Qt::Uninitialized);
    QByteArray fromCopy(Chunk, Qt::Uninitialized);
    for (qint64 done = 0; done < record.size; done += Chunk) {
        const qint64 length = std::min(Chunk, record.size - done);
        if (UnixFile::readAllAt(log, fromLog.data(), length, offset + done) != length
            || UnixFile::readAllAt(copy, fromCopy.data(), length, done) != length
            || std::memcmp(fromLog.constData(), fromCopy.constData(), size_t(length)) != 0) {
            return false;
        }
    }
    return true;
}

// In a state that only a rewrite cut off part-way leaves: neither the whole
// repair nor the old bytes.
bool cutOffPartWay(int log, int copy, const Record &record, qint64 size)
{
    if (!headAsRecorded(log, copy, record))
        return false;
    if (size == record.size + record.block.size()) {
        QByteArray head(record.block.size(), Qt::Uninitialized);
        return UnixFile::readAllAt(log, head.data(), head.size(), 0) != head.size() || head != record.block
            || !holdsOldBytesAt(log, copy, record, record.block.size());
    }
    return size == record.size && !holdsOldBytesAt(log, copy, record, 0);
}

// Why a log could not be opened: gone from a folder that is there, or its
// folder out of reach for now.
Restore notOpened(const Record &record, int error)
{
    if (error == ENOENT) {
        struct stat folder {};
        if (::stat(UnixFile::folderOf(record.log).constData(), &folder) == 0 && S_ISDIR(folder.st_mode))
            return Restore::Changed;
        return Restore::Unreachable;
    }
    if (error == EACCES || error == EPERM || error == EROFS || error == ETXTBSY || error == EAGAIN)
        return Restore::NotWritten;
    if (error == ELOOP || error == ENOTDIR || error == EISDIR || error == ENXIO)
        return Restore::Changed;
    return Restore::Unreachable;
}

Restore restoreOne(const Record &record)
{
    const Fd copy(UnixFile::retrying([&] { return ::open(record.copy.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
    if (copy.isOpen() && UnixFile::retrying([&] { return ::flock(copy.get(), LOCK_EX | LOCK_NB); }) != 0
        && errno == EWOULDBLOCK) {
        return Restore::InUse;
    }
    if (!copy.isOpen())
        return errno == ENOENT ? Restore::Stale : Restore::Unreachable;
    struct stat copyInfo {};
    if (::fstat(copy.get(), &copyInfo) != 0)
        return Restore::Unreachable;
    // Made whole before its record appeared: a copy of another length was
    // changed since, and is still kept.
    if (copyInfo.st_size != record.size)
        return record.completed ? Restore::Completed : Restore::Changed;

    // The log must still be the file the copy was taken from, in a state the
    // rewrite leaves it in: a log written since is not put back over.
    const Fd log(UnixFile::retrying(
        [&] { return ::open(record.log.constData(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY); },
        std::chrono::milliseconds(10)));
    if (!log.isOpen()) {
        const Restore why = notOpened(record, errno);
        return record.completed && why == Restore::Changed ? Restore::Completed : why;
    }
    struct stat info {};
    if (::fstat(log.get(), &info) != 0)
        return Restore::Unreachable;
    const bool recordedFile = S_ISREG(info.st_mode) && info.st_dev == record.device && info.st_ino == record.inode;
    const qint64 repairedSize = record.size + record.block.size();
    // A mark that names a repair cut off part-way was not durable when its
    // repair failed: the log, not the mark, tells.
    if (record.completed && !(recordedFile && cutOffPartWay(log.get(), copy.get(), record, info.st_size)))
        return Restore::Completed;
    if (!recordedFile || (info.st_size != record.size && info.st_size != repairedSize)
        || !headAsRecorded(log.get(), copy.get(), record)) {
        return Restore::Changed;
    }
    return writeBack(copy.get(), record.size, log.get()) == InPlaceBackup::PutBack::Done ? Restore::Done
                                                                                        : Restore::NotWritten;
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
    const QByteArray state = FileNameBytes::encode(stateFolder);
    // Alone, or not at all: a repair making something here keeps its lock
    // for a few calls, and a later start removes what is left then.
    const Fd sweeping = UnixFile::lockFolder(state, LOCK_EX | LOCK_NB);
    const auto pathOf = [&](const QString &name) { return state + '/' + FileNameBytes::encode(name); };

    QStringList recorded;
    for (const QString &name : namesIn(dir, u"backup-*.restore"_s, QDir::Files)) {
        const QByteArray recordPath = pathOf(name);
        recorded.append(name.chopped(int(sizeof RecordSuffix - 1)));
        const std::optional<Record> record = parseRecord(readSmallFile(recordPath));
        if (!record)
            continue;
        const QString log = FileNameBytes::decode(record->log);
        const QString copy = FileNameBytes::decode(record->copy);
        const Restore outcome = restoreOne(*record);
        switch (outcome) {
        case Restore::InUse:
        case Restore::Unreachable:
            break;
        case Restore::NotWritten:
            messages.append(FileErrors::interruptedRepairNotUndone(log, copy));
            break;
        case Restore::Changed:
            messages.append(FileErrors::interruptedRepairNotUndone(log, copy));
            // Told once; the copy stays for the user.
            if (UnixFile::retrying(
                    [&] { return ::rename(recordPath.constData(), (recordPath + FailedSuffix).constData()); })
                == 0) {
                UnixFile::syncFolder(state);
            }
            break;
        case Restore::Completed:
        case Restore::Stale:
        case Restore::Done:
            if (!removeName(recordPath))
                break;
            UnixFile::syncFolder(state);
            removeCopy(record->copy);
            if (outcome == Restore::Done)
                messages.append(FileErrors::interruptedRepairUndone(log));
            break;
        }
    }
    // A copy the user was told of and has removed since: its record has no
    // more to say.
    for (const QString &name : namesIn(dir, u"backup-*.restore.failed"_s, QDir::Files)) {
        const std::optional<Record> record = parseRecord(readSmallFile(pathOf(name)));
        if (record && !QFileInfo::exists(FileNameBytes::decode(record->copy)))
            removeName(pathOf(name));
    }
    // A copy without a record, and a record not finished: a backup cut off
    // before its log was touched.
    const QStringList folders = sweeping.isOpen() ? namesIn(dir, u"backup-*"_s, QDir::Dirs) : QStringList();
    for (const QString &name : folders) {
        if (recorded.contains(name) || QFileInfo::exists(dir.filePath(name + u".restore.failed"_s)))
            continue;
        const QDir copyFolder(dir.filePath(name));
        const QStringList copies = namesIn(copyFolder, u"*"_s, QDir::Files);
        if (std::any_of(copies.begin(), copies.end(),
                        [&](const QString &copy) { return isInUse(pathOf(name + u'/' + copy)); })) {
            continue;
        }
        ::unlink(pathOf(name + u".partial"_s).constData());
        QDir(copyFolder).removeRecursively();
    }
    return messages;
}
