#include "NewStagingFile.h"

#include "FileNameBytes.h"
#include "LeftoverNote.h"
#include "NewFile.h"
#include "UnixFile.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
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

// The file has no name until it is moved (NewFile); the folder is held open
// so that every call reaches the same folder.
struct NewStagingFile::System
{
    QString folder;
    QString stateFolder;
    Fd folderFd;
    std::optional<NewFile> file;
};

NewStagingFile::NewStagingFile(const QString &folder, const QString &, const QString &stateFolder)
    : m_system(new System{folder, stateFolder, {}, {}})
{
}

NewStagingFile::~NewStagingFile() = default;

NewStagingFile::Outcome NewStagingFile::create()
{
    System &s = *m_system;
    s.folderFd = Fd(::open(FileNameBytes::encode(s.folder).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!s.folderFd.isOpen())
        return takesNoNewFile(errno) ? Outcome::NoNewFileHere : Outcome::Failed;
    s.file.emplace(s.folderFd.get(), FileNameBytes::encode(s.folder), 0666,
                   [&s] { return std::make_unique<LeftoverNote>(s.stateFolder); });
    if (s.file->isOpen())
        return Outcome::Done;
    // Where the file system makes no unnamed file, a note names the file
    // before it is made: the state folder's disk may be full.
    if (s.file->stateFolderFailed())
        return Outcome::StateFolderFailed;
    return takesNoNewFile(errno) ? Outcome::NoNewFileHere : Outcome::Failed;
}

// Not a link (whose target would be written), not a FIFO or a device, not a
// read-only file; a failed look is a no.
bool NewStagingFile::mayReplace() const
{
    const int folder = m_system->folderFd.get();
    struct stat existing {};
    if (::fstatat(folder, "Temp.txt", &existing, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    return S_ISREG(existing.st_mode) && (existing.st_mode & S_IWUSR)
        && ::faccessat(folder, "Temp.txt", W_OK, AT_EACCESS) == 0;
}

NewStagingFile::Outcome NewStagingFile::writeDurably(const QByteArray &bytes)
{
    const int fd = m_system->file->fd();
    if (!UnixFile::writeAllAt(fd, bytes.constData(), bytes.size(), 0))
        return Outcome::Failed;
    return UnixFile::syncData(fd) ? Outcome::Done : Outcome::NoNewFileHere;
}

BackupFiles::Native NewStagingFile::file() const
{
    return m_system->file->fd();
}

// By a rename in the folder. A rename that fails is an error: this folder
// took the new file, and the state folder is not tried.
NewStagingFile::Outcome NewStagingFile::moveOver()
{
    System &s = *m_system;
    if (!s.file->giveName()
        || UnixFile::retrying(
               [&] { return ::renameat(s.folderFd.get(), s.file->name().constData(), s.folderFd.get(), "Temp.txt"); })
            != 0) {
        return Outcome::Failed;
    }
    s.file->forgetName();
    return Outcome::Done;
}
