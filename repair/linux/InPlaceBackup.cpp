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

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using UnixFile::Fd;

namespace {

const QByteArray RecordKind = "zeved in-place backup 1";
constexpr char RecordSuffix[] = ".restore";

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
    QByteArray text(64 << 10, Qt::Uninitialized);
    const qint64 got = fd.isOpen() ? UnixFile::readAllAt(fd.get(), text.data(), text.size(), 0) : -1;
    return got < 0 ? QByteArray() : text.left(got);
}

// Cuts the log to its old length, copies the old bytes back over it and
// makes it durable. Cut first: writing over blocks the log already has needs
// no free space, and a program that appends meanwhile appends after the old
// bytes rather than into what is cut off later.
bool writeBack(int copyFd, qint64 size, int logFd)
{
    if (UnixFile::retrying([&] { return ::ftruncate(logFd, size); }) != 0)
        return false;
    try {
        if (copyToEnd(copyFd, 0, logFd, 0) < size)
            return false;
    } catch (const RepairError &) {
        return false;
    }
    return UnixFile::retrying([&] { return ::fsync(logFd); }) == 0;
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
    const QString shownFolder = stateFolder;
    if (!makeStateFolder(stateFolder))
        throw FileErrors::cannotCreate(shownFolder);
    const QByteArray state = FileNameBytes::encode(stateFolder);
    m_folder = UnixFile::createTemporaryFolder(state, "backup-");
    if (m_folder.isEmpty())
        throw FileErrors::cannotCreate(shownFolder);
    m_copy = m_folder + '/' + UnixFile::nameOf(logPath);
    try {
        m_bytes = Fd(UnixFile::retrying([&] {
            return ::open(m_copy.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        }));
        // Held while this process works on the log: another instance starting
        // meanwhile must not take the copy for one left by a crash.
        if (!m_bytes.isOpen() || UnixFile::retrying([&] { return ::flock(m_bytes.get(), LOCK_EX); }) != 0)
            throw FileErrors::cannotCreate(copyPath());
        m_size = copyToEnd(logFd, 0, m_bytes.get(), 0, copiedSoFar);
        if (UnixFile::retrying([&] { return ::fsync(m_bytes.get()); }) != 0)
            throw FileErrors::writeError();

        // The record appears whole or not at all.
        const QByteArray partial = m_folder + ".partial";
        const Record record{logPath, m_copy, logInfo.st_dev, logInfo.st_ino, m_size, block};
        m_recordFd = writeDurably(partial, recordText(record));
        if (!m_recordFd.isOpen()) {
            removeName(partial);
            throw FileErrors::writeError();
        }
        m_record = m_folder + RecordSuffix;
        if (UnixFile::retrying([&] { return ::rename(partial.constData(), m_record.constData()); }) != 0
            || !UnixFile::syncFolder(state)) {
            removeName(partial);
            removeName(m_record);
            m_record.clear();
            throw FileErrors::writeError();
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

bool InPlaceBackup::putBack(int logFd) const
{
    return writeBack(m_bytes.get(), m_size, logFd);
}

bool InPlaceBackup::complete()
{
    if (!m_record.isEmpty()) {
        struct stat info {};
        if (::fstat(m_recordFd.get(), &info) != 0
            || !UnixFile::writeAllAt(m_recordFd.get(), CompletedLine.constData(), CompletedLine.size(), info.st_size)
            || UnixFile::retrying([&] { return ::fdatasync(m_recordFd.get()); }) != 0) {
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

// Done: put back; Completed: its repair succeeded, nothing to put back;
// Stale: its copy is gone, nothing can be put back; NotUndone: the log is no
// longer what the record describes, or could not be written.
enum class Restore { Done, Completed, Stale, NotUndone, InUse };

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

Restore restoreOne(const Record &record)
{
    if (record.completed)
        return Restore::Completed;
    const Fd copy(UnixFile::retrying([&] { return ::open(record.copy.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
    if (copy.isOpen() && UnixFile::retrying([&] { return ::flock(copy.get(), LOCK_EX | LOCK_NB); }) != 0
        && errno == EWOULDBLOCK) {
        return Restore::InUse;
    }
    struct stat copyInfo {};
    if (!copy.isOpen() || ::fstat(copy.get(), &copyInfo) != 0 || copyInfo.st_size != record.size)
        return Restore::Stale;
    // The log must still be the file the copy was taken from, in a state the
    // rewrite leaves it in: a log written since is not put back over.
    const Fd log(UnixFile::retrying(
        [&] { return ::open(record.log.constData(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY); },
        std::chrono::milliseconds(10)));
    struct stat info {};
    if (!log.isOpen() || ::fstat(log.get(), &info) != 0 || !S_ISREG(info.st_mode)
        || info.st_dev != record.device || info.st_ino != record.inode
        || (info.st_size != record.size && info.st_size != record.size + record.block.size())
        || !headAsRecorded(log.get(), copy.get(), record)) {
        return Restore::NotUndone;
    }
    return writeBack(copy.get(), record.size, log.get()) ? Restore::Done : Restore::NotUndone;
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
    const auto pathOf = [&](const QString &name) { return state + '/' + FileNameBytes::encode(name); };

    QStringList recorded;
    for (const QString &name : namesIn(dir, u"backup-*.restore"_s, QDir::Files)) {
        const QByteArray recordPath = pathOf(name);
        recorded.append(name.chopped(int(sizeof RecordSuffix - 1)));
        const std::optional<Record> record = parseRecord(readSmallFile(recordPath));
        if (!record)
            continue;
        const QString log = FileNameBytes::decode(record->log);
        const Restore outcome = restoreOne(*record);
        switch (outcome) {
        case Restore::InUse:
            break;
        case Restore::NotUndone:
            messages.append(FileErrors::interruptedRepairNotUndone(log, FileNameBytes::decode(record->copy)));
            // Told once; the copy stays for the user.
            UnixFile::retrying(
                [&] { return ::rename(recordPath.constData(), (recordPath + ".failed").constData()); });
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
    for (const QString &name : namesIn(dir, u"backup-*"_s, QDir::Dirs)) {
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
