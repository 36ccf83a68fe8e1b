#pragma once

// Helpers for the repair tests that drive Linux itself: another program's
// change made while the repair holds a lease, and a small file system mounted
// for a test.

#include "RepairFixture.h"

#include <QFile>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include <sys/mount.h>

namespace fixture {

// Another program's change to a log under repair, made from a thread of its
// own: where the repair holds a lease on the log, the change's open() waits
// until the repair gives the lease up, and a change made from the repair's
// own thread would wait for itself. Returns once the change is done or waits
// on the lease (a break shows in /proc/locks), so that the repair sees it at
// its next look; joined when this goes.
class ForeignChange
{
public:
    explicit ForeignChange(std::function<void()> change)
    {
        m_thread = std::thread([this, change = std::move(change)] {
            change();
            m_done = true;
        });
        while (!m_done && !leaseBreaking())
            QThread::usleep(200);
    }
    ~ForeignChange() { m_thread.join(); }
    ForeignChange(const ForeignChange &) = delete;
    ForeignChange &operator=(const ForeignChange &) = delete;

    static bool leaseBreaking()
    {
        QFile locks(QStringLiteral("/proc/locks"));
        return locks.open(QIODevice::ReadOnly) && locks.readAll().contains("BREAKING");
    }

private:
    std::atomic<bool> m_done = false;
    std::thread m_thread;
};

// A memory-backed file system over a folder, unmounted whatever way the test
// ends. Only root can mount one.
class TmpfsMount
{
public:
    TmpfsMount(const QString &path, unsigned long flags, const char *options)
        : m_path(QFile::encodeName(path))
    {
        if (::mount("zeved-test", m_path.constData(), "tmpfs", flags | MS_NOSUID | MS_NODEV, options) == 0)
            m_mounted = true;
        else
            m_error = QString::fromLocal8Bit(std::strerror(errno));
    }
    ~TmpfsMount()
    {
        if (m_mounted && ::umount2(m_path.constData(), 0) != 0)
            ::umount2(m_path.constData(), MNT_DETACH);
    }
    TmpfsMount(const TmpfsMount &) = delete;
    TmpfsMount &operator=(const TmpfsMount &) = delete;

    bool isMounted() const { return m_mounted; }
    QString error() const { return m_error; }

private:
    QByteArray m_path;
    bool m_mounted = false;
    QString m_error;
};

} // namespace fixture
