#pragma once

// What both benchmarks share: running a program and timing it, its peak
// memory, medians, and making files of a given size quickly.

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace bench {

struct Run
{
    // When the program was started, on the steady clock.
    std::chrono::steady_clock::time_point started;
    double seconds = 0;
    int exitCode = -1;
};

// Now on the steady clock, in nanoseconds: a measured child prints it at the
// moment its parent is to time, which may come before the child ends.
inline qint64 steadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline double secondsSince(std::chrono::steady_clock::time_point start, qint64 nanoseconds)
{
    return (nanoseconds - std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count())
        / 1e9;
}

// The peak resident memory of this process image in KiB, which a measured
// child prints for its parent. The parent's wait4() cannot tell it: ru_maxrss
// of a spawned child starts from the parent's own figure.
inline long peakResidentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    // readAll(): the file reports a size of 0, so atEnd() would be true at once.
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// Starts the program with its standard output going to outputPath (or
// /dev/null) and waits for it; `extraEnvironment` entries ("NAME=value") are
// added to this process's environment.
inline Run runProgram(const QStringList &arguments, const QStringList &extraEnvironment = {},
                      const QString &outputPath = {})
{
    QList<QByteArray> argumentBytes;
    for (const QString &argument : arguments)
        argumentBytes.append(argument.toLocal8Bit());
    QList<char *> argv;
    for (QByteArray &bytes : argumentBytes)
        argv.append(bytes.data());
    argv.append(nullptr);

    QList<QByteArray> environmentBytes;
    for (const QString &entry : extraEnvironment)
        environmentBytes.append(entry.toLocal8Bit());
    QList<char *> envp;
    for (QByteArray &bytes : environmentBytes)
        envp.append(bytes.data());
    for (char **entry = environ; *entry; ++entry)
        envp.append(*entry);
    envp.append(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const QByteArray output = outputPath.isEmpty() ? QByteArray("/dev/null") : outputPath.toLocal8Bit();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.constData(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);

    Run run;
    const auto start = std::chrono::steady_clock::now();
    run.started = start;
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        std::perror("posix_spawnp");
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (run.exitCode != 0) {
        std::fprintf(stderr, "%s failed with %d\n", argv[0], run.exitCode);
        std::exit(1);
    }
    return run;
}

// Flushes every dirty page, so that one measurement does not pay for the
// writing that the one before it left behind.
inline void syncAll()
{
    ::sync();
}

inline double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    if (n == 0)
        return 0;
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Bytes that no file system can compress or share between files.
inline void fillRandom(QByteArray &buffer, quint64 &state)
{
    auto *words = reinterpret_cast<quint64 *>(buffer.data());
    for (qsizetype i = 0; i < buffer.size() / 8; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        words[i] = state;
    }
}

inline bool writeRandomFile(const QString &path, qint64 size, quint64 seed)
{
    const int fd = ::open(path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    QByteArray buffer(qsizetype(1) << 20, Qt::Uninitialized);
    quint64 state = seed | 1;
    for (qint64 written = 0; written < size;) {
        fillRandom(buffer, state);
        const qint64 length = std::min<qint64>(buffer.size(), size - written);
        if (::write(fd, buffer.constData(), size_t(length)) != length) {
            ::close(fd);
            return false;
        }
        written += length;
    }
    return ::close(fd) == 0;
}

// "256M", "1G", "4G", "100K" or a plain number of bytes.
inline qint64 parseSize(const QString &text)
{
    qint64 unit = 1;
    QString digits = text.trimmed().toUpper();
    if (digits.endsWith(u'K'))
        unit = qint64(1) << 10;
    else if (digits.endsWith(u'M'))
        unit = qint64(1) << 20;
    else if (digits.endsWith(u'G'))
        unit = qint64(1) << 30;
    if (unit != 1)
        digits.chop(1);
    bool ok = false;
    const qint64 value = digits.toLongLong(&ok);
    return ok && value >= 0 ? value * unit : -1;
}

inline QString describeSize(qint64 bytes)
{
    if (bytes % (qint64(1) << 30) == 0)
        return QString::number(bytes >> 30) + QStringLiteral(" GiB");
    if (bytes % (qint64(1) << 20) == 0)
        return QString::number(bytes >> 20) + QStringLiteral(" MiB");
    if (bytes % (qint64(1) << 10) == 0)
        return QString::number(bytes >> 10) + QStringLiteral(" KiB");
    return QString::number(bytes) + QStringLiteral(" bytes");
}

} // namespace bench

// The folder a benchmark works in: the one given, or else a new one beside the
// program, so that the disk is the one the build is on and not a memory-backed
// /tmp. Empty when a new one cannot be made.
inline QString benchFolder(const QString &given, const QString &prefix,
                           std::unique_ptr<QTemporaryDir> &made)
{
    if (!given.isEmpty())
        return given;
    made = std::make_unique<QTemporaryDir>(QCoreApplication::applicationDirPath() + u'/' + prefix
                                           + QStringLiteral("-XXXXXX"));
    if (!made->isValid()) {
        std::fprintf(stderr, "cannot make a folder beside the program\n");
        return {};
    }
    return made->path();
}
