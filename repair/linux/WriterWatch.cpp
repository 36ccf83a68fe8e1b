#include "WriterWatch.h"

#include "UnixFile.h"

#include <csignal>
#include <mutex>

#include <fcntl.h>

namespace {

void ignoreLeaseSignal(int) {}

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
        quiet.sa_handler = ignoreLeaseSignal;
        quiet.sa_flags = SA_RESTART;
        sigemptyset(&quiet.sa_mask);
        ::sigaction(SIGIO, &quiet, nullptr);
    });
}

} // namespace

WriterWatch::WriterWatch(int fd, Kind kind)
    : m_fd(fd)
    , m_kind(kind)
{
    disarmLeaseSignal();
    const int type = kind == Kind::Read ? F_RDLCK : F_WRLCK;
    m_leased = UnixFile::retrying([&] { return ::fcntl(fd, F_SETLEASE, type); }) == 0;
    if (m_leased)
        ::fcntl(fd, F_SETOWN, 0); // no signal at all where none need be sent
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
    // none for a writer, a read lease for a reader.
    const int state = UnixFile::retrying([&] { return ::fcntl(m_fd, F_GETLEASE); });
    if (state == F_UNLCK)
        return true;
    if (state == (m_kind == Kind::Read ? F_RDLCK : F_WRLCK))
        return false;
    release();
    return false;
}

void WriterWatch::release()
{
    if (m_leased)
        UnixFile::retrying([&] { return ::fcntl(m_fd, F_SETLEASE, F_UNLCK); });
    m_leased = false;
}
