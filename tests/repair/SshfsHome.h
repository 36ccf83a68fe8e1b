#pragma once

// A network home over SSH, as sshfs gives one: an SSH server of the test's
// own on loopback, and its folder mounted with sshfs. The test writes "on the
// server" through serverFolder(), past the mount, as another machine's
// program would, and reaches the same files through mountPoint(), as this
// machine's programs do.
//
// What such a home shows, measured on OpenSSH 9.2 and sshfs 3.7: link()
// works without any option (sshfs asks for OpenSSH's hard link extension),
// but sshfs numbers inodes itself, per name, so a second name of a file shows
// another inode number and each name a link count of 1. Exchanging two names
// fails with EINVAL; extended attributes are not supported. Times come in
// whole seconds, and the change time is the modification time. sshfs keeps
// a file's size and times for some 20 seconds, AT_STATX_FORCE_SYNC or not,
// and a read through the mount ends at the size it keeps: a line appended on
// the server may stay unseen that long. Leases are granted (now and then
// refused with EINVAL), but only this machine's programs break them.

#include "LinuxFixture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace fixture {

// An sshd listening on 127.0.0.1 only, on a free port, letting in the
// current user by a key made for it; stopped by its pid when this goes.
class LoopbackSshd
{
public:
    explicit LoopbackSshd(const QString &folder)
        : m_folder(folder)
    {
        const QString sshd = QStandardPaths::findExecutable(u"sshd"_s, {u"/usr/sbin"_s, u"/usr/local/sbin"_s});
        const QString keygen = QStandardPaths::findExecutable(u"ssh-keygen"_s);
        if (sshd.isEmpty() || keygen.isEmpty()) {
            m_error = u"no SSH server here (openssh-server is not installed)"_s;
            return;
        }
        if (::geteuid() != 0) {
            m_error = u"an SSH server of the test's own needs root here"_s;
            return;
        }
        if (!makeKey(keygen, hostKey()) || !makeKey(keygen, clientKey()))
            return;
        // sshd refuses to start without its privilege separation folder,
        // which its service would otherwise make at boot.
        if (::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) {
            m_error = u"no /run/sshd for the SSH server: "_s + QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        // A port found free may be taken before sshd binds it: try again.
        for (int attempt = 0; attempt < 5 && !m_running; ++attempt)
            m_running = listen(sshd);
    }
    ~LoopbackSshd()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(m_process.processId()), SIGTERM);
        if (!m_process.waitForFinished(5'000)) {
            ::kill(pid_t(m_process.processId()), SIGKILL);
            m_process.waitForFinished(5'000);
        }
    }
    LoopbackSshd(const LoopbackSshd &) = delete;
    LoopbackSshd &operator=(const LoopbackSshd &) = delete;

    bool isRunning() const { return m_running; }
    QString error() const { return m_error; }
    quint16 port() const { return m_port; }
    QString clientKey() const { return m_folder + u"/client_key"_s; }
    static QString user()
    {
        const passwd *entry = ::getpwuid(::geteuid());
        return entry ? QString::fromLocal8Bit(entry->pw_name) : u"root"_s;
    }

private:
    QString hostKey() const { return m_folder + u"/host_key"_s; }

    bool makeKey(const QString &keygen, const QString &path)
    {
        QProcess process;
        process.start(keygen, {u"-q"_s, u"-t"_s, u"ed25519"_s, u"-N"_s, QString(), u"-f"_s, path});
        if (process.waitForFinished(30'000) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0)
            return true;
        m_error = u"ssh-keygen failed: "_s + QString::fromLocal8Bit(process.readAllStandardError());
        return false;
    }

    static quint16 freePort()
    {
        const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        quint16 port = 0;
        if (socket >= 0 && ::bind(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
            && ::getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        if (socket >= 0)
            ::close(socket);
        return port;
    }

    bool listen(const QString &sshd)
    {
        m_port = freePort();
        if (m_port == 0) {
            m_error = u"no free port on 127.0.0.1"_s;
            return false;
        }
        const QString config = m_folder + u"/sshd_config"_s;
        const QString log = m_folder + u"/sshd.log"_s;
        QFile::copy(clientKey() + u".pub"_s, m_folder + u"/authorized_keys"_s);
        const QByteArray text = u"Port %1\n"
                                u"ListenAddress 127.0.0.1\n"
                                u"HostKey %2\n"
                                u"PermitRootLogin prohibit-password\n"
                                u"AuthorizedKeysFile %3/authorized_keys\n"
                                u"PasswordAuthentication no\n"
                                u"KbdInteractiveAuthentication no\n"
                                u"UsePAM no\n"
                                u"StrictModes no\n"
                                u"PidFile %3/sshd.pid\n"
                                u"Subsystem sftp internal-sftp\n"_s.arg(m_port)
                                    .arg(hostKey(), m_folder)
                                    .toLocal8Bit();
        QFile::remove(log);
        if (!writeBytes(config, text)) {
            m_error = u"cannot write "_s + config;
            return false;
        }
        // In the foreground, so that it is this process's child and its pid
        // is known without reading a file it may not have written yet.
        m_process.start(sshd, {u"-D"_s, u"-f"_s, config, u"-E"_s, log});
        if (!m_process.waitForStarted(10'000)) {
            m_error = u"sshd does not start: "_s + m_process.errorString();
            return false;
        }
        const QByteArray listening = "Server listening on 127.0.0.1 port " + QByteArray::number(m_port);
        QDeadlineTimer deadline(10'000);
        while (!readBytes(log).contains(listening)) {
            if (m_process.waitForFinished(50) || deadline.hasExpired()) {
                m_error = u"sshd did not listen: "_s + QString::fromLocal8Bit(readBytes(log)).trimmed();
                if (m_process.state() != QProcess::NotRunning) {
                    m_process.kill();
                    m_process.waitForFinished(5'000);
                }
                return false;
            }
        }
        return true;
    }

    QString m_folder;
    QProcess m_process;
    quint16 m_port = 0;
    bool m_running = false;
    QString m_error;
};

// A folder of a LoopbackSshd mounted with sshfs, as a user mounts a home,
// with sshfs's defaults (its caches included). Unmounted with fusermount,
// else by the kernel's own unmount, when this goes.
class SshfsMount : public TestMount
{
public:
    SshfsMount(const LoopbackSshd &server, const QString &serverFolder, const QString &mountPoint)
        : TestMount(mountPoint)
    {
        const QString sshfs = QStandardPaths::findExecutable(u"sshfs"_s);
        if (sshfs.isEmpty()) {
            m_error = u"sshfs is not installed"_s;
            return;
        }
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            m_error = u"no FUSE here: /dev/fuse: "_s + QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        QProcess process;
        // No ssh configuration but this one's: the user's own could ask for
        // another key, a proxy or a password.
        process.start(sshfs, {u"-F"_s, u"/dev/null"_s, u"-o"_s,
                              u"IdentityFile=%1,IdentitiesOnly=yes,BatchMode=yes,StrictHostKeyChecking=no,"
                              u"UserKnownHostsFile=/dev/null,port=%2"_s.arg(server.clientKey())
                                  .arg(server.port()),
                              LoopbackSshd::user() + u"@127.0.0.1:"_s + serverFolder, mountPoint});
        if (!process.waitForFinished(30'000) || process.exitStatus() != QProcess::NormalExit
            || process.exitCode() != 0) {
            m_error = u"sshfs failed: "_s + process.errorString() + u' '
                + QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
            if (process.state() != QProcess::NotRunning) {
                process.kill();
                process.waitForFinished(5'000);
            }
            return;
        }
        struct statfs mounted {};
        constexpr long FuseMagic = 0x65735546;
        m_mounted = ::statfs(m_path.constData(), &mounted) == 0 && long(mounted.f_type) == FuseMagic;
        if (!m_mounted)
            m_error = u"sshfs ran, but no FUSE file system is mounted there"_s;
    }
    ~SshfsMount()
    {
        if (!m_mounted)
            return;
        QString fusermount = QStandardPaths::findExecutable(u"fusermount3"_s);
        if (fusermount.isEmpty())
            fusermount = QStandardPaths::findExecutable(u"fusermount"_s);
        if (fusermount.isEmpty())
            return;
        QProcess process;
        process.start(fusermount, {u"-u"_s, QFile::decodeName(m_path)});
        if (process.waitForFinished(10'000) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0)
            m_mounted = false;
    }
};

// The server's folder and its mount, in a folder of the test's: server/
// holds the files, home/ shows them through sshfs, ssh/ holds the keys and
// the server's configuration and log. isMounted() is false, saying why in
// error(), where there is no SSH server, sshfs or FUSE, or no root.
class SshfsHome
{
public:
    explicit SshfsHome(const QString &root)
        : m_root(root)
        , m_made(QDir(root).mkpath(u"server"_s) && QDir(root).mkpath(u"home"_s) && QDir(root).mkpath(u"ssh"_s))
        , m_server(root + u"/ssh"_s)
    {
        if (m_server.isRunning())
            m_mount = std::make_unique<SshfsMount>(m_server, serverFolder(), mountPoint());
    }
    SshfsHome(const SshfsHome &) = delete;
    SshfsHome &operator=(const SshfsHome &) = delete;

    bool isMounted() const { return m_mount && m_mount->isMounted(); }
    QString error() const
    {
        if (!m_made)
            return u"cannot make the folders of the home in "_s + m_root;
        return m_mount ? m_mount->error() : m_server.error();
    }
    QString serverFolder() const { return m_root + u"/server"_s; }
    QString mountPoint() const { return m_root + u"/home"_s; }

private:
    QString m_root;
    bool m_made;
    // Declared in this order so that the mount goes before its server.
    LoopbackSshd m_server;
    std::unique_ptr<SshfsMount> m_mount;
};

} // namespace fixture
