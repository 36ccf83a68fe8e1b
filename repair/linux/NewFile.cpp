#include "NewFile.h"

#include "FileNameBytes.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

using UnixFile::Fd;

namespace {

// Errors by which a file system, or an older kernel, says it makes no
// unnamed file; anything else (no permission, a full disk) would fail for a
// named one as well.
bool makesNoUnnamedFile(int error)
{
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOENT;
}

} // namespace

NewFile::NewFile(int folder, const QByteArray &folderPath, mode_t mode, const LogFiles::NoteMaker &makeNote)
    : m_folder(folder)
    , m_folderPath(folderPath)
    , m_makeNote(makeNote)
{
    m_file = Fd(UnixFile::retrying(
        [&] { return ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode); }));
    if (m_file.isOpen() || !makesNoUnnamedFile(errno) || !openNote())
        return;
    const bool named = giveNameBy(true, [&](const QByteArray &name) {
        m_file = Fd(UnixFile::retrying([&] {
            return ::openat(folder, name.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                            mode);
        }));
        return m_file.isOpen();
    });
    if (named)
        return;
    const int failure = errno;
    m_note.reset();
    errno = failure;
}

bool NewFile::openNote()
{
    if (!m_note && m_makeNote) {
        m_note = m_makeNote();
        if (m_note)
            m_noteFolder = m_note->folder();
    }
    return m_note && m_note->isOpen();
}

bool NewFile::giveNameBy(bool noted, const std::function<bool(const QByteArray &name)> &give)
{
    for (int attempt = 0; attempt < UnixFile::RetryLimit; ++attempt) {
        const QByteArray name = UnixFile::temporaryName();
        if (noted && !m_note->nameNewFile(FileNameBytes::decode(m_folderPath + '/' + name))) {
            m_note.reset();
            return false;
        }
        if (give(name)) {
            m_name = name;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

NewFile::~NewFile()
{
    close();
    // A file that stays under its temporary name, whole, keeps its note: the
    // next start removes it.
    if (!m_name.isEmpty() && UnixFile::retrying([&] { return ::unlinkat(m_folder, m_name.constData(), 0); }) != 0
        && errno != ENOENT && m_note) {
        m_note->keep();
    }
}

bool NewFile::giveName()
{
    if (!m_name.isEmpty())
        return true;
    const QByteArray proc = "/proc/self/fd/" + QByteArray::number(m_file.get());
    // From the moment it has a name until the rename that follows, a kill
    // would leave it: it is written down first, where the state folder takes
    // a note (without one, the repair goes on).
    return giveNameBy(openNote(), [&](const QByteArray &name) {
        int linked = UnixFile::retrying([&] {
            return ::linkat(AT_FDCWD, proc.constData(), m_folder, name.constData(), AT_SYMLINK_FOLLOW);
        });
        // Without /proc: the same by the descriptor itself, where the kernel allows it.
        if (linked != 0 && errno == ENOENT)
            linked = ::linkat(m_file.get(), "", m_folder, name.constData(), AT_EMPTY_PATH);
        return linked == 0;
    });
}

bool NewFile::nameReplace(const QByteArray &logPath, const QByteArray &movedAside, const QByteArray &block)
{
    if (!m_note || !m_note->isOpen())
        return false;
    if (m_note->nameReplace(FileNameBytes::decode(logPath), FileNameBytes::decode(m_folderPath + '/' + movedAside),
                            block)) {
        return true;
    }
    m_note.reset();
    return false;
}

void NewFile::leaveToStart()
{
    m_name.clear();
    // Let go: a start may remove the file from now on.
    if (m_note)
        m_note->keep();
    m_note.reset();
}

void NewFile::forgetName()
{
    m_name.clear();
    m_note.reset();
}
