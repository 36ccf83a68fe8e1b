#pragma once

// A file manager's list of one folder, kept from GIO's folder monitor by
// gio_folder_list.py in a process of its own: start() once the folder is
// watched, do what the test means to, then stop() and read list(). A test
// sees the folder as a desktop's file manager does, by GIO's events and not
// by the bytes, in either of GIO's ways of telling a move.
//
// Built with GIO_FOLDER_LIST (the script) and ZEVED_SYSTEM_PYTHON (the
// python3 that python3-gi belongs to).

#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace fixture {

class FolderMonitor
{
public:
    enum class Mode {
        Renames,   // G_FILE_MONITOR_WATCH_MOVES: a move is one RENAMED event
        Deletions, // no move flag, as libfm (pcmanfm) asks: a DELETED and a CREATED
    };

    FolderMonitor(const QString &folder, Mode mode)
        : m_folder(folder)
        , m_mode(mode)
    {
    }
    ~FolderMonitor()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5'000);
        }
    }
    FolderMonitor(const FolderMonitor &) = delete;
    FolderMonitor &operator=(const FolderMonitor &) = delete;

    static QString modeName(Mode mode) { return mode == Mode::Renames ? QStringLiteral("renames") : QStringLiteral("deletions"); }

    // Returns once the folder is watched and listed; false, saying why in
    // error(), where it is not. unavailable() tells a missing GIO for Python
    // from a fault.
    bool start()
    {
        m_process.start(QStringLiteral(ZEVED_SYSTEM_PYTHON),
                        {QStringLiteral(GIO_FOLDER_LIST), m_folder, modeName(m_mode)});
        if (!m_process.waitForStarted(10'000)) {
            m_unavailable = true;
            m_error = QStringLiteral(ZEVED_SYSTEM_PYTHON " does not start: ") + m_process.errorString();
            return false;
        }
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(30'000)) {
                m_process.waitForFinished(5'000);
                m_unavailable = m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 77;
                m_error = QStringLiteral("the folder monitor did not start: ")
                    + QString::fromLocal8Bit(m_process.readAllStandardError()).trimmed();
                return false;
            }
        }
        const QByteArray line = m_process.readLine().trimmed();
        if (line != "ready") {
            m_error = QStringLiteral("the folder monitor said: ") + QString::fromLocal8Bit(line);
            return false;
        }
        return true;
    }

    // Tells the monitor that the test is done and waits for the list it
    // keeps once its events have settled.
    bool stop()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(60'000) || m_process.exitStatus() != QProcess::NormalExit
            || m_process.exitCode() != 0) {
            m_error = QStringLiteral("the folder monitor failed: ")
                + QString::fromLocal8Bit(m_process.readAllStandardError()).trimmed();
            return false;
        }
        m_events = QString::fromUtf8(m_process.readAllStandardError());
        const QList<QByteArray> lines = m_process.readAllStandardOutput().split('\n');
        for (const QByteArray &line : lines) {
            const qsizetype space = line.lastIndexOf(' ');
            if (space > 0)
                m_list.insert(QString::fromUtf8(line.left(space)), line.mid(space + 1).toLongLong());
        }
        return true;
    }

    bool unavailable() const { return m_unavailable; }
    QString error() const { return m_error; }
    // Each name listed at the end, with the size the list shows for it.
    QMap<QString, qint64> list() const { return m_list; }
    // GIO's events, one a line: event, name, other name.
    QString events() const { return m_events; }

private:
    QString m_folder;
    Mode m_mode;
    QProcess m_process;
    bool m_unavailable = false;
    QString m_error;
    QMap<QString, qint64> m_list;
    QString m_events;
};

} // namespace fixture
