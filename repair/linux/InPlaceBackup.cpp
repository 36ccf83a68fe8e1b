#include "InPlaceBackup.h"

#include "ByteCopy.h"
#include "FileErrors.h"
#include "FileNameBytes.h"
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

const QByteArray RecordHeader = "zeved in-place backup 1\n";
constexpr char RecordSuffix[] = ".restore";

struct Record
{
    QByteArray log;
    QByteArray copy;
    dev_t device = 0;
    ino_t inode = 0;
    qint64 size = -1;
};

QByteArray recordText(const Record &record)
{
    return RecordHeader + "log=" + record.log.toPercentEncoding() + "\ncopy="
        + record.copy.toPercentEncoding() + "\ndevice=" + QByteArray::number(quint64(record.device))
        + "\ninode=" + QByteArray::number(quint64(record.inode)) + "\nsize=" + QByteArray::number(record.size)
        + "\n";
}

std::optional<Record> parseRecord(const QByteArray &text)
{
    if (!text.startsWith(RecordHeader))
        return {};
    Record record;
    bool numbersRead = true;
    for (const QByteArray &line : text.mid(RecordHeader.size()).split('\n')) {
        const qsizetype equals = line.indexOf('=');
        const QByteArray key = line.left(equals);
        const QByteArray value = line.mid(equals + 1);
        bool ok = true;
        if (key == "log")
            record.log = QByteArray::fromPercentEncoding(value);
        else if (key == "copy")
            record.copy = QByteArray::fromPercentEncoding(value);
        else if (key == "device")
            record.device = dev_t(value.toULongLong(&ok));
        else if (key == "inode")
            record.inode = ino_t(value.toULongLong(&ok));
        else if (key == "size")
            record.size = value.toLongLong(&ok);
        numbersRead = numbersRead && ok;
    }
    if (!numbersRead || record.log.isEmpty() || record.copy.isEmpty() || record.size < 0)
        return {};
    return record;
}

bool writeDurably(const QByteArray &path, const QByteArray &bytes)
{
    const Fd fd(::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return fd.isOpen() && UnixFile::writeAllAt(fd.get(), bytes.constData(), bytes.size(), 0)
        && ::fsync(fd.get()) == 0;
}

QByteArray readSmallFile(const QByteArray &path)
{
    const Fd fd(::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    QByteArray text(64 << 10, Qt::Uninitialized);
    const qint64 got = fd.isOpen() ? UnixFile::readAllAt(fd.get(), text.data(), text.size(), 0) : -1;
    return got < 0 ? QByteArray() : text.left(got);
}

// Copies the old bytes back over the log, cuts it to its old length and
// makes it durable.
bool writeBack(int copyFd, qint64 size, int logFd)
{
    try {
        if (copyToEnd(copyFd, 0, logFd, 0) != size)
            return false;
    } catch (const RepairError &) {
        return false;
    }
    return ::ftruncate(logFd, size) == 0 && ::fsync(logFd) == 0;
}

void removeCopy(const QByteArray &copy)
{
    ::unlink(copy.constData());
    ::rmdir(UnixFile::folderOf(copy).constData());
}

} // namespace

InPlaceBackup::InPlaceBackup(const QString &stateFolder, int logFd, const QByteArray &logPath,
                             const struct stat &logInfo, const std::function<void(qint64)> &copiedSoFar)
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
        m_bytes = Fd(::open(m_copy.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // Held while this process works on the log: another instance starting
        // meanwhile must not take the copy for one left by a crash.
        if (!m_bytes.isOpen() || ::flock(m_bytes.get(), LOCK_EX) != 0)
            throw FileErrors::cannotCreate(copyPath());
        m_size = copyToEnd(logFd, 0, m_bytes.get(), 0, copiedSoFar);
        if (::fsync(m_bytes.get()) != 0)
            throw FileErrors::writeError();

        // The record appears whole or not at all.
        const QByteArray partial = m_folder + ".partial";
        const Record record{logPath, m_copy, logInfo.st_dev, logInfo.st_ino, m_size};
        if (!writeDurably(partial, recordText(record))) {
            ::unlink(partial.constData());
            throw FileErrors::writeError();
        }
        m_record = m_folder + RecordSuffix;
        if (::rename(partial.constData(), m_record.constData()) != 0 || !UnixFile::syncFolder(state)) {
            ::unlink(partial.constData());
            ::unlink(m_record.constData());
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

void InPlaceBackup::discard()
{
    if (!m_record.isEmpty()) {
        ::unlink(m_record.constData());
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

enum class Restore { Done, Failed, InUse };

Restore restoreOne(const Record &record)
{
    const Fd copy(::open(record.copy.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (copy.isOpen() && ::flock(copy.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return Restore::InUse;
    struct stat copyInfo {};
    if (!copy.isOpen() || ::fstat(copy.get(), &copyInfo) != 0 || copyInfo.st_size != record.size)
        return Restore::Failed;
    // The log must still be the file the copy was taken from.
    const Fd log(::open(record.log.constData(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat info {};
    if (!log.isOpen() || ::fstat(log.get(), &info) != 0 || !S_ISREG(info.st_mode)
        || info.st_dev != record.device || info.st_ino != record.inode) {
        return Restore::Failed;
    }
    return writeBack(copy.get(), record.size, log.get()) ? Restore::Done : Restore::Failed;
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
        switch (restoreOne(*record)) {
        case Restore::InUse:
            break;
        case Restore::Failed:
            messages.append(FileErrors::interruptedRepairNotUndone(log, FileNameBytes::decode(record->copy)));
            // Told once; the copy stays for the user.
            ::rename(recordPath.constData(), (recordPath + ".failed").constData());
            break;
        case Restore::Done:
            ::unlink(recordPath.constData());
            UnixFile::syncFolder(state);
            removeCopy(record->copy);
            messages.append(FileErrors::interruptedRepairUndone(log));
            break;
        }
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
