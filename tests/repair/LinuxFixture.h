#pragma once

// Helpers for the repair tests that drive Linux itself: another program's
// change made while the repair holds a lease, and a small file system mounted
// for a test.

#include "RepairFixture.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

namespace fixture {

using namespace Qt::StringLiterals;

// Another program's change to a log under repair, made from a thread of its
// own: where the repair holds a lease on the log, the change's open() waits
// until the repair gives the lease up, and a change made from the repair's
// own thread would wait for itself. Returns once the change is done or waits
// on the lease of the log (a break of that file's lease shows in
// /proc/locks), so that the repair sees it at its next look, or after ten
// seconds at most, so that a change that never gets there fails its test
// rather than holding it. The change says whether it did what it meant to;
// finish() joins it and tells. Joined when this goes.
class ForeignChange
{
public:
    ForeignChange(const QString &log, std::function<bool()> change)
    {
        struct stat info {};
        if (::stat(QFile::encodeName(log).constData(), &info) == 0)
            m_lockKey = QString::asprintf("%02x:%02x:%llu ", major(info.st_dev), minor(info.st_dev),
                                          static_cast<unsigned long long>(info.st_ino))
                            .toLatin1();
        m_thread = std::thread([this, change = std::move(change)] {
            m_ok = change();
            m_done = true;
        });
        QDeadlineTimer deadline(10'000);
        while (!m_done && !leaseBreaking() && !deadline.hasExpired())
            QThread::usleep(200);
    }
    ~ForeignChange() { finish(); }
    ForeignChange(const ForeignChange &) = delete;
    ForeignChange &operator=(const ForeignChange &) = delete;

    bool finish()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_ok;
    }

private:
    bool leaseBreaking() const
    {
        if (m_lockKey.isEmpty())
            return false;
        QFile locks(QStringLiteral("/proc/locks"));
        if (!locks.open(QIODevice::ReadOnly))
            return false;
        const QList<QByteArray> lines = locks.readAll().split('\n');
        return std::any_of(lines.begin(), lines.end(), [&](const QByteArray &line) {
            return line.contains("BREAKING") && line.contains(m_lockKey);
        });
    }

    QByteArray m_lockKey;
    std::atomic<bool> m_done = false;
    std::atomic<bool> m_ok = false;
    std::thread m_thread;
};

// A file system mounted over a folder for a test, unmounted whatever way the
// test ends.
class TestMount
{
public:
    ~TestMount()
    {
        if (m_mounted && ::umount2(m_path.constData(), 0) != 0)
            ::umount2(m_path.constData(), MNT_DETACH);
    }
    TestMount(const TestMount &) = delete;
    TestMount &operator=(const TestMount &) = delete;

    bool isMounted() const { return m_mounted; }
    QString error() const { return m_error; }

protected:
    explicit TestMount(const QString &path)
        : m_path(QFile::encodeName(path))
    {
    }

    QByteArray m_path;
    bool m_mounted = false;
    QString m_error;
};

// A memory-backed file system over a folder. Only root can mount one.
class TmpfsMount : public TestMount
{
public:
    TmpfsMount(const QString &path, unsigned long flags, const char *options)
        : TestMount(path)
    {
        if (::mount("zeved-test", m_path.constData(), "tmpfs", flags | MS_NOSUID | MS_NODEV, options) == 0)
            m_mounted = true;
        else
            m_error = QString::fromLocal8Bit(std::strerror(errno));
    }
};

// A FUSE file system of bindfs over a folder, as a FUSE home is: no unnamed
// files, no exchange of names, second names and leases as the kernel gives
// them. Not mounted where bindfs is missing.
class BindfsMount : public TestMount
{
public:
    BindfsMount(const QString &source, const QString &mountPoint)
        : TestMount(mountPoint)
    {
        QProcess bindfs;
        bindfs.start(u"bindfs"_s, {source, mountPoint});
        if (!bindfs.waitForFinished(30'000) || bindfs.exitStatus() != QProcess::NormalExit
            || bindfs.exitCode() != 0) {
            m_error = bindfs.errorString() + u' ' + QString::fromLocal8Bit(bindfs.readAllStandardError());
            return;
        }
        struct statfs mounted {};
        constexpr long FuseMagic = 0x65735546;
        m_mounted = ::statfs(m_path.constData(), &mounted) == 0 && long(mounted.f_type) == FuseMagic;
        if (!m_mounted)
            m_error = u"bindfs ran, but no FUSE file system is mounted there"_s;
    }
};

} // namespace fixture
