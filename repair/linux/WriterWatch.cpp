#include "WriterWatch.h"

#include "UnixFile.h"

#include <csignal>
#include <mutex>

#include <fcntl.h>

namespace {

// A broken lease is told by SIGIO too, whose default action ends the
// process. The watch asks the lease's state instead; the signal only has to
// do no harm. A handler rather than SIG_IGN, which programs started later
// would inherit.
void disarmLeaseSignal()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (::sigaction(SIGIO, nullptr, &current) != 0 || current.sa_handler != SIG_DFL)
            return;
        struct sigaction quiet {};
        quiet.sa_handler = [](int) {};
        quiet.sa_flags = SA_RESTART;
        sigemptyset(&quiet.sa_mask);
        ::sigaction(SIGIO, &quiet, nullptr);
    });
}

// Where the lease is the server's to give, the kernel refuses one with
// EAGAIN whenever the server has handed out no delegation or oplock, with
// no other program anywhere near the file: NFSv4 without a delegation,
// SMB/CIFS without an oplock. EAGAIN tells of a writer only where the
// kernel decides alone.
bool leaseRefusalMeansWriter(long fileSystem)
{
    constexpr long NfsMagic = 0x6969;
    constexpr long CifsMagic = 0xFF534D42;
    constexpr long Smb2Magic = 0xFE534D42;
    return fileSystem != NfsMagic && fileSystem != CifsMagic && fileSystem != Smb2Magic;
}

} // namespace

WriterWatch::WriterWatch(int fd, Kind kind)
    : m_fd(fd)
    , m_kind(kind)
{
    const long fileSystem = UnixFile::fileSystemOf(fd);
    if (fileSystem == UnixFile::FuseMagic)
        return;
    disarmLeaseSignal();
    const int type = kind == Kind::Read ? F_RDLCK : F_WRLCK;
    // Not retried on EAGAIN: here it is an answer, not a busy moment. A call
    // interrupted again and again gets no lease, as elsewhere no answer.
    int result = -1;
    for (int attempt = 0; attempt < UnixFile::RetryLimit; ++attempt) {
        result = ::fcntl(fd, F_SETLEASE, type);
        if (result == 0 || errno != EINTR)
            break;
    }
    if (result == 0) {
        m_leased = true;
        m_answer = Answer::Granted;
        ::fcntl(fd, F_SETOWN, 0); // no signal at all where none need be sent
    } else if ((errno == EAGAIN || errno == EWOULDBLOCK) && leaseRefusalMeansWriter(fileSystem)) {
        m_answer = Answer::HeldOpen;
    } else {
        // EINVAL (leases off, or none on this file system), ENOLCK, EACCES
        // (another user's file): nothing is known of other programs.
        m_answer = Answer::NoLease;
    }
}

WriterWatch::~WriterWatch()
{
    release();
}

bool WriterWatch::writerWaiting()
{
    if (!m_leased)
        return false;
    // While a break is pending the state is what the waiting program needs:
    // none for a writer, a read lease for a reader. A write lease cannot be
    // kept as a read lease on a descriptor open for writing, so a reader
    // waits as a writer does: it may not see the log half rewritten either.
    const int state = UnixFile::retrying([&] { return ::fcntl(m_fd, F_GETLEASE); });
    return state != (m_kind == Kind::Read ? F_RDLCK : F_WRLCK);
}

void WriterWatch::release()
{
    if (m_leased)
        UnixFile::retrying([&] { return ::fcntl(m_fd, F_SETLEASE, F_UNLCK); });
    m_leased = false;
}
