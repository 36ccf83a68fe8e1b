#include "NewFile.h"

#include "FileNameBytes.h"
#include "LeftoverFiles.h"
#include "StateFolder.h"

#include <QDir>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using UnixFile::Fd;

namespace {

constexpr char NotePrefix[] = "temporary-";

// Errors by which a file system, or an older kernel, says it makes no
// unnamed file; anything else (no permission, a full disk) would fail for a
// named one as well.
bool makesNoUnnamedFile(int error)
{
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOENT;
}

} // namespace

NewFile::NewFile(int folder, const QByteArray &folderPath, mode_t mode, const QString &stateFolder)
    : m_folder(folder)
    , m_folderPath(folderPath)
    , m_stateFolder(stateFolder)
{
    m_file = Fd(UnixFile::retrying(
        [&] { return ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode); }));
    if (m_file.isOpen() || !makesNoUnnamedFile(errno))
        return;

    if (!openNote()) {
        m_stateFolderFailed = true;
        return;
    }
    // The name is written down before the file is made under it.
    for (int attempt = 0; attempt < UnixFile::RetryLimit; ++attempt) {
        const QByteArray name = UnixFile::temporaryName();
        if (!writeNote(name))
            break;
        Fd file(UnixFile::retrying([&] {
            return ::openat(folder, name.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                            mode);
        }));
        if (file.isOpen()) {
            m_name = name;
            m_file = std::move(file);
            return;
        }
        if (errno != EEXIST)
            break;
    }
    const int failure = errno;
    ::unlink(m_note.constData());
    m_note.clear();
    m_noteFd = Fd();
    errno = failure;
}

bool NewFile::openNote()
{
    if (m_noteFd.isOpen())
        return true;
    // Held locked while this process lives: a start running meanwhile leaves
    // the file it names alone.
    if (!makeStateFolder(m_stateFolder))
        return false;
    const QByteArray state = FileNameBytes::encode(m_stateFolder);
    const Fd making = UnixFile::lockFolder(state, LOCK_SH);
    const Fd stateFd(::open(state.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    QByteArray noteName;
    Fd note = stateFd.isOpen() ? UnixFile::createTemporary(stateFd.get(), noteName, 0600, NotePrefix) : Fd();
    if (!note.isOpen() || UnixFile::retrying([&] { return ::flock(note.get(), LOCK_EX); }) != 0) {
        if (note.isOpen())
            ::unlinkat(stateFd.get(), noteName.constData(), 0);
        return false;
    }
    m_note = state + '/' + noteName;
    m_noteFd = std::move(note);
    return true;
}

bool NewFile::writeNote(const QByteArray &name)
{
    const QByteArray text = m_folderPath + '/' + name;
    return UnixFile::writeAllAt(m_noteFd.get(), text.constData(), text.size(), 0)
        && ::ftruncate(m_noteFd.get(), text.size()) == 0;
}

NewFile::~NewFile()
{
    // A file that stays under its temporary name, whole, keeps its note: the
    // next start removes it.
    if (!m_name.isEmpty() && UnixFile::retrying([&] { return ::unlinkat(m_folder, m_name.constData(), 0); }) != 0
        && errno != ENOENT) {
        return;
    }
    if (!m_note.isEmpty())
        ::unlink(m_note.constData());
}

bool NewFile::giveName()
{
    if (!m_name.isEmpty())
        return true;
    const QByteArray proc = "/proc/self/fd/" + QByteArray::number(m_file.get());
    // From the moment it has a name until the rename that follows, a kill
    // would leave it: it is written down first, where the state folder takes
    // a note (without one, the repair goes on).
    const bool noted = openNote();
    for (int attempt = 0; attempt < UnixFile::RetryLimit; ++attempt) {
        QByteArray name = UnixFile::temporaryName();
        if (noted && !writeNote(name))
            return false;
        int linked = UnixFile::retrying([&] {
            return ::linkat(AT_FDCWD, proc.constData(), m_folder, name.constData(), AT_SYMLINK_FOLLOW);
        });
        // Without /proc: the same by the descriptor itself, where the kernel allows it.
        if (linked != 0 && errno == ENOENT)
            linked = ::linkat(m_file.get(), "", m_folder, name.constData(), AT_EMPTY_PATH);
        if (linked == 0) {
            m_name = name;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

void NewFile::leaveToStart()
{
    m_name.clear();
    m_note.clear();
    // Unlocked: a start may remove the file from now on.
    m_noteFd = Fd();
}

void NewFile::forgetName()
{
    m_name.clear();
    if (!m_note.isEmpty())
        ::unlink(m_note.constData());
    m_note.clear();
}

QStringList settleLeftoverFiles(const QString &stateFolder)
{
    const QDir dir(stateFolder);
    // Alone, or not at all: a repair making a note keeps its lock for a few
    // calls, and a later start removes what is left then.
    const Fd sweeping = UnixFile::lockFolder(FileNameBytes::encode(stateFolder), LOCK_EX | LOCK_NB);
    if (!sweeping.isOpen())
        return {};
    for (const QString &noteName :
         dir.entryList({QString::fromLatin1(NotePrefix) + u'*'}, QDir::Files | QDir::Hidden | QDir::System)) {
        const QByteArray note = FileNameBytes::encode(dir.filePath(noteName));
        const Fd fd(::open(note.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.isOpen() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            continue; // its process still runs
        const QByteArray path = UnixFile::readNote(fd.get());
        const QByteArray name = UnixFile::nameOf(path);
        // Only a name this program gives its temporary files. Removed
        // through its folder: the whole path may be longer than a path the
        // system takes at once.
        if (name.startsWith(".zeved-")) {
            const Fd folder(::open(UnixFile::folderOf(path).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            const bool gone = folder.isOpen()
                ? UnixFile::retrying([&] { return ::unlinkat(folder.get(), name.constData(), 0); }) == 0
                    || errno == ENOENT
                : errno == ENOENT;
            // Kept for a later start while the file is still there.
            if (!gone)
                continue;
        }
        ::unlink(note.constData());
    }
    return {};
}
