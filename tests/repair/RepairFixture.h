#pragma once

// Small helpers shared by the repair tests: the blocks as they must appear in
// a file, reading, writing and listing files, a repair whose error is caught,
// and a small file system mounted for a test.

#include "RepairCurrentFile.h"
#include "RepairError.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>

#include <QThread>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include <sys/mount.h>

namespace fixture {

// Written out by hand rather than built by the code under test.
inline const QByteArray DefaultBlock = "layer_count=2\r\nlayer_max=2\r\nlayer_last=2\r\n"
                                       "image_width=900\r\nimage_height=1200\r\n"
                                       "count_lines=6000\r\nquality=1\r\n";
inline const QByteArray ZeroBlock = "layer_count=2\r\nlayer_max=2\r\nlayer_last=2\r\n"
                                    "image_width=0\r\nimage_height=0\r\n"
                                    "count_lines=0\r\nquality=1\r\n";

inline QByteArray readBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

inline bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size()
        && file.flush();
}

// Bytes without structure, so that a byte out of place cannot go unnoticed.
inline QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QList<quint32> words((size + 3) / 4);
    QRandomGenerator(seed).fillRange(words.data(), words.size());
    return QByteArray(reinterpret_cast<const char *>(words.constData()), size);
}

// Everything in a folder, hidden files included, sorted by name.
inline QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

// The error text of a repair; empty when it succeeded.
inline QString repairAndCatch(const RepairContext &context)
{
    try {
        RepairCurrentFile(context);
    } catch (const RepairError &error) {
        return error.text();
    }
    return {};
}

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
