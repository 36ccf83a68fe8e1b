#include "StageBlockIn.h"

#include "FileErrors.h"
#include "FileNameBytes.h"
#include "NewFile.h"
#include "UnixFile.h"

#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

using UnixFile::Fd;

namespace {

// The errors that say a folder takes no new file from this user, as an
// installation in a system folder or on a read-only medium gives.
bool takesNoNewFile(int error)
{
    return error == EACCES || error == EPERM || error == EROFS || error == ENOENT || error == ENOTDIR;
}

} // namespace

// Writes the staging file in `folder` whole: a new file that replaces the old
// one by a rename, so that a reader (another instance included) sees the old
// block or the new one, never a part. The bytes returned are read back from
// that new file, so they are this repair's block even when another instance
// replaces the staging file meanwhile. Empty optional where the folder takes
// no new file.
std::optional<StagedBlock> stageBlockIn(const QString &folder, const QString &stateFolder, const QByteArray &bytes)
{
    const QString path = stagingFilePath(folder);
    const Fd folderFd(::open(FileNameBytes::encode(folder).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folderFd.isOpen()) {
        if (takesNoNewFile(errno))
            return {};
        throw FileErrors::cannotCreate(path);
    }
    NewFile file(folderFd.get(), FileNameBytes::encode(folder), 0666, stateFolder);
    if (!file.isOpen()) {
        // The note that names a temporary staging file for the next start
        // could not be made: the state folder's disk is full, say.
        if (file.stateFolderFailed())
            throw FileErrors::cannotCreate(stateFolder);
        if (takesNoNewFile(errno))
            return {};
        throw FileErrors::cannotCreate(path);
    }

    // Only a regular file the user may write is replaced: not a link (whose
    // target would be written), not a FIFO or a device, not a read-only file.
    struct stat existing {};
    if (::fstatat(folderFd.get(), "Temp.txt", &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(existing.st_mode) || !(existing.st_mode & S_IWUSR)
            || ::faccessat(folderFd.get(), "Temp.txt", W_OK, AT_EACCESS) != 0) {
            throw FileErrors::cannotCreate(path);
        }
    } else if (errno != ENOENT) {
        throw FileErrors::cannotCreate(path);
    }

    if (!UnixFile::writeAllAt(file.fd(), bytes.constData(), bytes.size(), 0)
        || UnixFile::retrying([&] { return ::fdatasync(file.fd()); }) != 0) {
        throw FileErrors::writeError();
    }
    QByteArray readBack(bytes.size() + 1, Qt::Uninitialized);
    const qint64 got = UnixFile::readAllAt(file.fd(), readBack.data(), readBack.size(), 0);
    if (got < 0)
        throw FileErrors::readError();
    readBack.truncate(got);
    if (readBack != bytes)
        throw FileErrors::readError();
    if (!file.giveName()
        || UnixFile::retrying(
               [&] { return ::renameat(folderFd.get(), file.name().constData(), folderFd.get(), "Temp.txt"); })
            != 0) {
        throw FileErrors::cannotCreate(path);
    }
    file.forgetName();
    return StagedBlock{path, readBack};
}
