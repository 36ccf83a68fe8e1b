#include "LogRewrite.h"

#include "ByteCopy.h"
#include "ExtendedAttributes.h"
#include "FileErrors.h"
#include "FileNameBytes.h"
#include "InPlaceBackup.h"
#include "UnixFile.h"

#include <QScopeGuard>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using UnixFile::Fd;

namespace {

// How a log is rewritten. The questions are asked in this order and the
// first that applies decides, as GIO's local file replace and Vim's
// "backupcopy=auto" decide:
//
//   the path may have lost bytes on its way (U+FFFD      refused: "は開けません",
//   from a chooser that decodes names lossily)            it might name another file
//   the path reaches no regular file (folder, device,    refused: "は開けません",
//   FIFO, socket), directly or through a link             before anything is written
//   its owner has no write bit, or this user may not      refused: "を作成できません",
//   write it (root included, for the write bit)           the log untouched
//   it has other hard links, which a new file would       in place
//   leave holding the old bytes
//   a sticky folder keeps this user from renaming over    in place
//   another user's file
//   its folder takes no new file                          in place
//   a new file cannot be given its owner and group        in place
//   a new file cannot be given its extended attributes    in place
//   and ACLs
//   otherwise                                             a new file renamed over it
//
// The rename is the fast and common way; in place is slower, since the old
// bytes are first copied to the user's state folder so that a failure or a
// crash part-way can put them back.
enum class Rewrite { ByRename, InPlace };

// The log as found: the file the path reaches, opened for reading, with the
// folder that holds it.
struct Log
{
    QString shownPath;
    QByteArray name;
    QByteArray path;
    Fd folder;
    Fd file;
    struct stat info {};
};

Log openLog(const QString &path)
{
    Log log;
    log.shownPath = path;
    const QByteArray given = FileNameBytes::encode(path);
    if (given.isEmpty() || !FileNameBytes::isFaithful(path))
        throw FileErrors::cannotOpen(path);

    // Looked at before it is opened: opening a FIFO would wait for a writer,
    // and opening a device can act on it.
    struct stat reached {};
    if (::stat(given.constData(), &reached) != 0 || !S_ISREG(reached.st_mode))
        throw FileErrors::cannotOpen(path);
    char resolved[PATH_MAX];
    if (!::realpath(given.constData(), resolved))
        throw FileErrors::cannotOpen(path);
    log.path = resolved;
    log.name = UnixFile::nameOf(log.path);
    log.folder = Fd(::open(UnixFile::folderOf(log.path).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!log.folder.isOpen())
        throw FileErrors::cannotOpen(path);
    log.file = Fd(::openat(log.folder.get(), log.name.constData(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!log.file.isOpen())
        throw FileErrors::cannotOpen(path);
    if (::fstat(log.file.get(), &log.info) != 0)
        throw FileErrors::readError();
    // Swapped for something else between the look and the opening.
    if (!S_ISREG(log.info.st_mode) || !UnixFile::sameFile(reached, log.info))
        throw FileErrors::cannotOpen(path);
    return log;
}

void refuseReadOnly(const Log &log)
{
    if (!(log.info.st_mode & S_IWUSR)
        || ::faccessat(log.folder.get(), log.name.constData(), W_OK, AT_EACCESS) != 0) {
        throw FileErrors::cannotCreate(log.shownPath);
    }
}

// Gives the new file what the log has besides its bytes. Repeated once the
// bytes are written: writing clears set-user-ID bits and capabilities.
bool giveIdentity(int from, const struct stat &info, int to)
{
    return ::fchown(to, info.st_uid, info.st_gid) == 0 && copyExtendedAttributes(from, to)
        && ::fchmod(to, info.st_mode & 07777) == 0;
}

bool stickyFolderForbidsRename(const Log &log)
{
    struct stat folder {};
    if (::fstat(log.folder.get(), &folder) != 0)
        throw FileErrors::readError();
    const uid_t self = ::geteuid();
    return (folder.st_mode & S_ISVTX) && self != 0 && log.info.st_uid != self && folder.st_uid != self;
}

// Decides, and for a rename makes the new file beside the log.
Rewrite chooseRewrite(const Log &log, Fd &temporary, QByteArray &temporaryName)
{
    refuseReadOnly(log);
    if (log.info.st_nlink > 1 || stickyFolderForbidsRename(log))
        return Rewrite::InPlace;
    temporary = UnixFile::createTemporary(log.folder.get(), temporaryName, 0600);
    if (!temporary.isOpen())
        return Rewrite::InPlace;
    if (!giveIdentity(log.file.get(), log.info, temporary.get())) {
        ::unlinkat(log.folder.get(), temporaryName.constData(), 0);
        temporary = Fd();
        return Rewrite::InPlace;
    }
    return Rewrite::ByRename;
}

// The log must not have changed since it was read, nor been replaced: a chat
// client may still append to it, or save a newer one over it.
void checkUnchanged(const Log &log, qint64 bytesRead)
{
    struct stat now {};
    if (::fstat(log.file.get(), &now) != 0 || !UnixFile::unchanged(log.info, now) || now.st_size != bytesRead)
        throw FileErrors::readError();
    struct stat named {};
    if (::fstatat(log.folder.get(), log.name.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0
        || !UnixFile::sameFile(log.info, named)) {
        throw FileErrors::readError();
    }
}

std::function<void(qint64)> reportFrom(qint64 offset, qint64 expected, const CopyProgress &progress)
{
    if (!progress)
        return {};
    return [=](qint64 copied) { progress(offset + copied, std::max(offset + copied, expected)); };
}

// The file system frees the old log's blocks when its last descriptor is
// closed; for a large log that takes a while, which the user need not wait
// for.
void releaseInBackground(Fd oldLog)
{
    try {
        std::thread([fd = oldLog.release()] { ::close(fd); }).detach();
    } catch (const std::system_error &) {
        // No thread to spare: the descriptor closes here instead.
    }
}

void replaceByRename(Log &log, Fd temporary, const QByteArray &temporaryName, const QByteArray &block,
                     const CopyProgress &progress)
{
    bool renamed = false;
    const auto removeTemporary = qScopeGuard([&] {
        if (!renamed)
            ::unlinkat(log.folder.get(), temporaryName.constData(), 0);
    });
    if (!UnixFile::writeAllAt(temporary.get(), block.constData(), block.size(), 0))
        throw FileErrors::writeError();
    const qint64 total = block.size() + log.info.st_size;
    const qint64 copied = copyToEnd(log.file.get(), 0, temporary.get(), block.size(),
                                    reportFrom(block.size(), total, progress));
    if (!giveIdentity(log.file.get(), log.info, temporary.get()))
        throw FileErrors::writeError();
    if (::fsync(temporary.get()) != 0)
        throw FileErrors::writeError();
    checkUnchanged(log, copied);
    if (::renameat(log.folder.get(), temporaryName.constData(), log.folder.get(), log.name.constData()) != 0)
        throw FileErrors::cannotCreate(log.shownPath);
    renamed = true;
    releaseInBackground(std::move(log.file));
    if (progress)
        progress(block.size() + copied, block.size() + copied);
}

[[noreturn]] void failKeepingOldBytes(const QString &error, InPlaceBackup &backup)
{
    backup.keep();
    throw FileErrors::oldBytesKeptAt(error, backup.copyPath());
}

void rewriteInPlace(Log &log, const QByteArray &block, const QString &stateFolder, const CopyProgress &progress)
{
    const Fd file(::openat(log.folder.get(), log.name.constData(),
                           O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.isOpen())
        throw FileErrors::cannotCreate(log.shownPath);
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0 || !UnixFile::sameFile(log.info, opened))
        throw FileErrors::readError();

    // The bytes are copied twice, to the state folder and back: both count.
    const qint64 expected = 2 * log.info.st_size + block.size();
    InPlaceBackup backup(stateFolder, file.get(), log.path, log.info, reportFrom(0, expected, progress));
    checkUnchanged(log, backup.size());
    const qint64 total = 2 * backup.size() + block.size();
    try {
        if (!UnixFile::writeAllAt(file.get(), block.constData(), block.size(), 0))
            throw FileErrors::writeError();
        if (copyToEnd(backup.fd(), 0, file.get(), block.size(),
                      reportFrom(backup.size() + block.size(), total, progress))
            != backup.size()) {
            throw FileErrors::readError();
        }
        if (::fsync(file.get()) != 0)
            throw FileErrors::writeError();
    } catch (const RepairError &error) {
        if (!backup.putBack(file.get()))
            failKeepingOldBytes(error.text(), backup);
        throw;
    } catch (const std::bad_alloc &) {
        if (!backup.putBack(file.get()))
            failKeepingOldBytes(FileErrors::outOfMemory().text(), backup);
        throw;
    }
    backup.discard();
    if (progress)
        progress(total, total);
}

} // namespace

void prependToFile(const QString &path, const QByteArray &block, const QString &stateFolder,
                   const CopyProgress &progress)
{
    Log log = openLog(path);
    Fd temporary;
    QByteArray temporaryName;
    switch (chooseRewrite(log, temporary, temporaryName)) {
    case Rewrite::ByRename:
        replaceByRename(log, std::move(temporary), temporaryName, block, progress);
        break;
    case Rewrite::InPlace:
        rewriteInPlace(log, block, stateFolder, progress);
        break;
    }
}
