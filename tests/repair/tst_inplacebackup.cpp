// The rewrite in place and the start-up restore, through each system's own
// file calls and the real rewrite, which repair_child runs and ends as a kill
// would after each of its steps: what a start, or a second repair of the
// same log, makes of the log then; what a start finds changed since; an
// exception of no expected type at each step; a second repair waiting while
// the first is ended. The same source runs on Linux and, under Wine, on
// Windows.

#include "BackupFiles.h"
#include "FileErrors.h"
#include "FileNameBytes.h"
#include "HeaderBlock.h"
#include "InPlaceBackup.h"
#include "InterruptedRepairs.h"
#include "HardLink.h"
#include "LogRewrite.h"
#include "RecordText.h"
#include "RepairError.h"
#include "RepairSettings.h"
#include "RewriteSteps.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <optional>
#include <thread>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <csignal>
#include <unistd.h>
#endif

using namespace Qt::StringLiterals;

namespace {

// The block repair_child writes (--width 700), and another for repairs made
// here.
const QByteArray Block = headerBlockBytes(headerBlockLines({700, 1200, 6000, 1}));
const QByteArray SecondBlock = headerBlockBytes(headerBlockLines({800, 600, 4000, 1}));

// Three pieces of the copy (1 MiB each), with no two pieces alike, so that a
// log moved in part differs from both its old and its repaired self.
QByteArray oldBytes()
{
    QByteArray bytes(2 * 1024 * 1024 + 200'003, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 7 + i / 251) % 253);
    return bytes;
}

QByteArray read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QStringList entries(const QString &folder)
{
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // The lock a start takes is no leftover.
    names.removeAll(u"backup.lock"_s);
    return names;
}

using RewriteSteps::Step;

// What no part of the repair expects: neither a RepairError nor any other
// std::exception.
struct Unexpected
{
};

void addStepRows()
{
    QTest::addColumn<Step>("step");
    QTest::newRow("after the backup") << Step::BackupMade;
    QTest::newRow("after the lengthening") << Step::Lengthened;
    QTest::newRow("after the block") << Step::BlockWritten;
    QTest::newRow("after a first piece moved") << Step::PieceMoved;
    QTest::newRow("after the flush") << Step::Flushed;
    QTest::newRow("after completion") << Step::Completed;
}

} // namespace

class tst_InPlaceBackup : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_state;
    QString m_log;
    QString m_link;
    QByteArray m_old;

    QString recordPath() const
    {
        const QStringList records = QDir(m_state).entryList({u"backup-*.restore"_s}, QDir::Files | QDir::Hidden);
        return records.size() == 1 ? QDir(m_state).filePath(records.first()) : QString();
    }
    QString copyPath() const
    {
        const QStringList folders = QDir(m_state).entryList({u"backup-*"_s}, QDir::Dirs | QDir::NoDotAndDotDot);
        return folders.size() == 1 ? QDir(m_state).filePath(folders.first() + u'/' + QFileInfo(m_log).fileName())
                                   : QString();
    }

    // The real rewrite in place, in repair_child, ended as a kill would
    // right after `step` (its `occurrence`-th time).
    // `withoutLease`: as where no lease is granted (Linux), which the
    // rewrite then cannot hold against other programs.
    void cutOffAfter(Step step, int occurrence = 1, bool withoutLease = false)
    {
        QProcess child;
#ifdef SYSCALL_SHIM
        if (withoutLease) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(u"LD_PRELOAD"_s, QStringLiteral(SYSCALL_SHIM));
            environment.insert(u"ZEVED_NO_LEASE"_s, u"1"_s);
            // A sanitized repair_child would refuse a library loaded before its runtime.
            const QString asan = environment.value(u"ASAN_OPTIONS"_s);
            environment.insert(u"ASAN_OPTIONS"_s,
                               (asan.isEmpty() ? QString() : asan + u':') + u"verify_asan_link_order=0"_s);
            child.setProcessEnvironment(environment);
        }
#else
        QVERIFY(!withoutLease);
#endif
        QVERIFY(startChild(child, u"--die-at-step"_s, step, occurrence));
        QVERIFY(child.waitForFinished(60'000));
        QVERIFY2(child.exitStatus() == QProcess::CrashExit || child.exitCode() == 9,
                 child.readAllStandardOutput().constData());
    }

    // Starts repair_child on the log, to end at or wait after `step`.
    bool startChild(QProcess &child, const QString &how, Step step, int occurrence = 1)
    {
        child.start(QStringLiteral(REPAIR_CHILD),
                    {u"--state"_s, m_state, how, QString::number(int(step)), u"--occurrence"_s,
                     QString::number(occurrence), u"--width"_s, u"700"_s, m_dir.filePath(u"program"_s), m_log});
        return child.waitForStarted(30'000);
    }

    // What a start tells: "undone", "not undone" (naming the copy) or nothing.
    QStringList toldAs(const QString &told, const QString &copy) const
    {
        if (told == u"undone"_s)
            return {FileErrors::interruptedRepairUndone(m_log)};
        if (told == u"not undone"_s)
            return {FileErrors::interruptedRepairNotUndone(m_log, copy)};
        return {};
    }

    static bool waitUntilHeld(QProcess &child)
    {
        QByteArray said;
        while (!said.contains("held") && child.state() == QProcess::Running) {
            child.waitForReadyRead(1000);
            said += child.readAllStandardOutput();
        }
        return said.contains("held") && child.state() == QProcess::Running;
    }

    void markCompleted()
    {
        QFile record(recordPath());
        QVERIFY(record.open(QIODevice::Append));
        QVERIFY(record.write(recordLine("completed", "1")) > 0);
    }

private slots:
    void init()
    {
        QVERIFY(m_dir.isValid());
        m_state = m_dir.filePath(u"state"_s);
        QVERIFY(QDir().mkpath(m_state));
        // A name past ASCII, as the records must keep it.
        QVERIFY(QDir().mkpath(m_dir.filePath(u"ログ"_s)));
        m_log = m_dir.filePath(u"ログ/お絵かき.nylg"_s);
        m_old = oldBytes();
        QVERIFY(writeFile(m_log, m_old));
        // A second name keeps every repair of the log in place.
        m_link = m_dir.filePath(u"ログ/second name.nylg"_s);
        QVERIFY(makeHardLink(m_log, m_link));
        QVERIFY(QDir().mkpath(m_dir.filePath(u"program"_s)));
    }

    void cleanup()
    {
        QFile(m_log).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        QVERIFY(QDir(m_dir.path()).removeRecursively());
        QVERIFY(QDir().mkpath(m_dir.path()));
    }

    // What a start finds after the cut, beside the same cut where the log is
    // as the repair left it.
    // A replace cut off before the old log's second name went, then the log
    // repaired again by another window (its block before the first one's):
    // the start removes the old log where every byte of it follows the
    // blocks, and keeps it, saying where, where it holds more.
    void oldLogOfAReplaceCutOffThenRepairedAgain_data()
    {
        QTest::addColumn<QByteArray>("oldLog");
        QTest::addColumn<bool>("removed");
        QTest::newRow("its bytes behind both blocks: removed") << QByteArray() << true;
        QTest::newRow("a line more than the log holds: kept, told") << QByteArray("a line more\n") << false;
    }
    void oldLogOfAReplaceCutOffThenRepairedAgain()
    {
        QFETCH(QByteArray, oldLog);
        QFETCH(bool, removed);
        const QByteArray first = headerBlockBytes(headerBlockLines({900, 1200, 6000, 1}));
        const QByteArray second = headerBlockBytes(headerBlockLines({700, 1200, 6000, 1}));
        QVERIFY(writeFile(m_log, second + first + m_old));
        const QString aside = QFileInfo(m_log).path() + u"/.zeved-Ab12Cd.old"_s;
        QVERIFY(writeFile(aside, m_old + oldLog));
        QVERIFY(QDir().mkpath(m_state));
        QVERIFY(writeFile(m_state + u"/leftover-0a1b2c3d"_s,
                          recordText("zeved leftovers 1",
                                     {{"new", FileNameBytes::encode(QFileInfo(m_log).path() + u"/.zeved-Ab12Cd"_s)},
                                      {"log", FileNameBytes::encode(m_log)},
                                      {"old", FileNameBytes::encode(aside)},
                                      {"block", first}})));

        const QStringList told = RestoreInterruptedRepairs(m_state);

        QCOMPARE(QFile::exists(aside), !removed);
        QCOMPARE(read(m_log), second + first + m_old);
        QCOMPARE(told, removed ? QStringList() : QStringList{FileErrors::interruptedRepairNotUndone(m_log, aside)});
        QCOMPARE(entries(m_state), QStringList());
    }

    void foundAtTheStart_data()
    {
        QTest::addColumn<QString>("found");
        QTest::addColumn<QString>("log");
        QTest::addColumn<QString>("told");
        QTest::addColumn<bool>("recordStays");
        QTest::addColumn<bool>("copyStays");

        QTest::newRow("as the repair left it") << u"nothing"_s << u"old"_s << u"undone"_s << false << false;
        QTest::newRow("the completed mark on a repaired log")
            << u"completed repaired"_s << u"repaired"_s << u""_s << false << false;
        // The mark was not durable when its repair failed: the log tells.
        QTest::newRow("the completed mark on a log moved in part")
            << u"completed part-way"_s << u"old"_s << u"undone"_s << false << false;
        QTest::newRow("the copy deleted by the user") << u"copy deleted"_s << u"as found"_s << u""_s << false << false;
        QTest::newRow("another file saved over the log")
            << u"saved over"_s << u"as found"_s << u"not undone"_s << true << true;
        // Once the killed repair no longer holds the log, the chat client
        // may append to it: the old bytes go back, and the append follows.
        QTest::newRow("the log appended to past the repair: put back, the append kept after the old bytes")
            << u"appended"_s << u"old, then appended"_s << u"undone"_s << false << false;
        QTest::newRow("the log's head written by another program")
            << u"head written"_s << u"as found"_s << u"not undone"_s << true << true;
        QTest::newRow("the log gone from its folder: kept for a later start")
            << u"log gone"_s << u"gone"_s << u""_s << true << true;
        QTest::newRow("the log's folder gone (a stick unplugged)")
            << u"folder gone"_s << u"gone"_s << u""_s << true << true;
        QTest::newRow("the log read-only") << u"read-only"_s << u"as found"_s << u"not undone"_s << true << true;
    }
    void foundAtTheStart()
    {
        QFETCH(QString, found);
        QFETCH(QString, log);
        QFETCH(QString, told);
        QFETCH(bool, recordStays);
        QFETCH(bool, copyStays);

        cutOffAfter(found == u"completed repaired"_s ? Step::Flushed : Step::PieceMoved);
        if (QTest::currentTestFailed())
            return;
        const QString record = recordPath();
        const QString copy = copyPath();
        QVERIFY(QFile::exists(record));
        QVERIFY(QFile::exists(copy));
        if (found.startsWith(u"completed"_s))
            markCompleted();
        if (found == u"copy deleted"_s)
            QVERIFY(QFile::remove(copy) && QDir().rmdir(QFileInfo(copy).path()));
        // The old file is kept aside, so that the new one cannot be given
        // its number; its bytes are those of a whole repair.
        if (found == u"saved over"_s) {
            QVERIFY(QFile::rename(m_log, m_log + u".aside"_s));
            QVERIFY(writeFile(m_log, SecondBlock + m_old));
        }
        if (found == u"appended"_s) {
            QFile file(m_log);
            QVERIFY(file.open(QIODevice::Append) && file.write("more strokes") > 0);
        }
        if (found == u"head written"_s) {
            QFile file(m_log);
            QVERIFY(file.open(QIODevice::ReadWrite) && file.write("NEW HEAD") > 0);
        }
        if (found == u"log gone"_s)
            QVERIFY(QFile::remove(m_log));
        if (found == u"folder gone"_s)
            QVERIFY(QDir(QFileInfo(m_log).path()).removeRecursively());
        if (found == u"read-only"_s) {
#ifndef Q_OS_WIN
            if (geteuid() == 0)
                QSKIP("root writes a file whatever its permission bits");
#endif
            QVERIFY(QFile(m_log).setPermissions(QFile::ReadOwner));
        }
        const QByteArray before = QFile::exists(m_log) ? read(m_log) : QByteArray();

        const QStringList messages = restoreInterruptedRewrites(m_state);

        if (log == u"old"_s)
            QCOMPARE(read(m_log), m_old);
        else if (log == u"old, then appended"_s)
            QCOMPARE(read(m_log), m_old + "more strokes");
        else if (log == u"repaired"_s)
            QCOMPARE(read(m_log), Block + m_old);
        else if (log == u"gone"_s)
            QVERIFY(!QFile::exists(m_log));
        else
            QCOMPARE(read(m_log), before);
        QCOMPARE(messages, toldAs(told, copy));
        QCOMPARE(QFile::exists(copy), copyStays);
        if (copyStays)
            QCOMPARE(read(copy), m_old);
        // A record stays pending, or told once and kept beside its copy.
        QCOMPARE(QFile::exists(record) || QFile::exists(record + u".failed"_s), recordStays);
        if (!recordStays)
            QCOMPARE(entries(m_state), QStringList());

        // The next start: a log told of is not told again; one not written
        // now is tried again.
        const QStringList again = restoreInterruptedRewrites(m_state);
        if (found == u"read-only"_s)
            QCOMPARE(again, messages);
        else
            QCOMPARE(again, QStringList());
    }

    // A repair cut off before it moved anything leaves the log's old bytes
    // whole; the chat client may append to them before the next start. The
    // start never cuts what was appended: only a lengthening of the repair's
    // own goes, and where an append follows it the user is told instead.
    // Beside each, the same cut with nothing appended.
    void appendedAfterACutBeforeTheMove_data()
    {
        QTest::addColumn<Step>("cut");
        QTest::addColumn<bool>("withoutLease");
        QTest::addColumn<QByteArray>("appended");
        QTest::addColumn<QString>("log");
        QTest::addColumn<QString>("told");
        const QByteArray shortAppend = "more strokes";
        const QByteArray longAppend(200, 's');
        QTest::newRow("after the backup, nothing appended")
            << Step::BackupMade << false << QByteArray() << u"old"_s << u"undone"_s;
        QTest::newRow("after the backup, fewer bytes than the block appended")
            << Step::BackupMade << false << shortAppend << u"as found"_s << u""_s;
        QTest::newRow("after the backup, more bytes than the block appended")
            << Step::BackupMade << false << longAppend << u"as found"_s << u""_s;
        QTest::newRow("after the lengthening, nothing appended")
            << Step::Lengthened << false << QByteArray() << u"old"_s << u"undone"_s;
        QTest::newRow("after the lengthening, appended after it")
            << Step::Lengthened << false << shortAppend << u"as found"_s << u"not undone"_s;
    }
    void appendedAfterACutBeforeTheMove()
    {
        QFETCH(Step, cut);
        QFETCH(bool, withoutLease);
        QFETCH(QByteArray, appended);
        QFETCH(QString, log);
        QFETCH(QString, told);
        cutOffAfter(cut, 1, withoutLease);
        if (QTest::currentTestFailed())
            return;
        const QString copy = copyPath();
        if (!appended.isEmpty()) {
            QFile file(m_log);
            QVERIFY(file.open(QIODevice::Append) && file.write(appended) == appended.size());
        }
        const QByteArray before = read(m_log);

        const QStringList messages = restoreInterruptedRewrites(m_state);

        QCOMPARE(read(m_log), log == u"old"_s ? m_old : log == u"old, then appended"_s ? m_old + appended : before);
        QCOMPARE(messages, toldAs(told, copy));
        if (told != u"not undone"_s)
            QCOMPARE(entries(m_state), QStringList());
        QCOMPARE(restoreInterruptedRewrites(m_state), QStringList());
    }

    // A log missing from its folder, or a folder gone (a stick unplugged, a
    // share offline, a disk absent from its mount folder, or a drive letter
    // that answers while its disk is away), is out of reach, not gone: its
    // record waits for a later start, silently at first, and the user is
    // told once where it stays away. Once the log is back, a start puts it
    // back.
    void logMissingFromItsFolder_data()
    {
        QTest::addColumn<bool>("folderGone");
        QTest::newRow("the log missing: kept, told once, put back when it is there again") << false;
        QTest::newRow("its folder missing: kept, told once, put back when it is there again") << true;
    }
    void logMissingFromItsFolder()
    {
        QFETCH(bool, folderGone);
        cutOffAfter(Step::PieceMoved);
        if (QTest::currentTestFailed())
            return;
        const QString record = recordPath();
        const QString copy = copyPath();
        const QString folder = QFileInfo(m_log).path();
        const QString away = folderGone ? folder + u" away"_s : m_log + u".away"_s;
        QVERIFY(folderGone ? QDir().rename(folder, away) : QFile::rename(m_log, away));

        // The starts that do not find it: silent, then one word, then silent.
        QStringList told;
        for (int start = 0; start < 5; ++start)
            told += restoreInterruptedRewrites(m_state);
        QCOMPARE(told, QStringList{FileErrors::interruptedRepairNotUndone(m_log, copy)});
        QVERIFY(QFile::exists(copy));
        QVERIFY(QFile::exists(record));

        QVERIFY(folderGone ? QDir().rename(away, folder) : QFile::rename(away, m_log));
        QCOMPARE(restoreInterruptedRewrites(m_state), QStringList{FileErrors::interruptedRepairUndone(m_log)});
        QCOMPARE(read(m_log), m_old);
        QCOMPARE(entries(m_state), QStringList());
    }

    // The real rewrite, stopped at each step by an exception that no part of
    // it names: the log is old, or repaired where the repair was complete, and
    // nothing is left for a start. Beside it, the same rewrite left alone.
    void unexpectedExceptionAtEachStep_data()
    {
        addStepRows();
        QTest::newRow("never: repaired") << Step(-1);
    }
    void unexpectedExceptionAtEachStep()
    {
        QFETCH(Step, step);
        bool fired = false;
        RewriteSteps::setHook([&](Step reached) {
            if (reached == step && !fired) {
                fired = true;
                throw Unexpected();
            }
        });
        const auto unhook = qScopeGuard([] { RewriteSteps::setHook({}); });
        bool thrown = false;
        try {
            prependToFile(m_log, SecondBlock, m_state);
        } catch (const Unexpected &) {
            thrown = true;
        }
        QCOMPARE(thrown, fired);
        QCOMPARE(fired, step != Step(-1));
        const bool repaired = !fired || step == Step::Completed;
        QCOMPARE(read(m_log), repaired ? SecondBlock + m_old : m_old);
        QCOMPARE(read(m_link), read(m_log));
        QCOMPARE(entries(m_state), QStringList());
        QCOMPARE(restoreInterruptedRewrites(m_state), QStringList());
    }

    // The real rewrite killed after each step, then either a start or a
    // second repair of the same log, as another window's would be, finds it.
    // The start puts the log back (or keeps a complete repair) and says so;
    // the second repair first settles what the killed one left, then repairs
    // the log as the user had it, never a log that is neither.
    void killedAtEachStep_data()
    {
        QTest::addColumn<Step>("step");
        QTest::addColumn<int>("occurrence");
        QTest::addColumn<bool>("thenRepair");
        struct Cut
        {
            const char *name;
            Step step;
            int occurrence;
        };
        const Cut cuts[] = {
            {"after the backup", Step::BackupMade, 1},
            {"after the lengthening", Step::Lengthened, 1},
            {"after the block", Step::BlockWritten, 1},
            {"after a first piece moved", Step::PieceMoved, 1},
            {"after a second piece moved", Step::PieceMoved, 2},
            {"after all pieces moved", Step::PieceMoved, 3},
            {"after the flush, not marked", Step::Flushed, 1},
            {"after completion", Step::Completed, 1},
        };
        for (const Cut &cut : cuts) {
            QTest::addRow("%s, then a start", cut.name) << cut.step << cut.occurrence << false;
            QTest::addRow("%s, then another repair", cut.name) << cut.step << cut.occurrence << true;
        }
    }
    void killedAtEachStep()
    {
        QFETCH(Step, step);
        QFETCH(int, occurrence);
        QFETCH(bool, thenRepair);
        cutOffAfter(step, occurrence);
        if (QTest::currentTestFailed())
            return;
        const bool childRepaired = step == Step::Completed;
        if (!thenRepair) {
            const QStringList messages = restoreInterruptedRewrites(m_state);
            QCOMPARE(read(m_log), childRepaired ? Block + m_old : m_old);
            QCOMPARE(messages, childRepaired ? QStringList() : QStringList{FileErrors::interruptedRepairUndone(m_log)});
            // A second start has nothing more to do.
            QCOMPARE(restoreInterruptedRewrites(m_state), QStringList());
        } else {
            prependToFile(m_log, SecondBlock, m_state);
            QCOMPARE(read(m_log), SecondBlock + (childRepaired ? Block : QByteArray()) + m_old);
            QCOMPARE(restoreInterruptedRewrites(m_state), QStringList());
        }
        QCOMPARE(read(m_link), read(m_log));
        QCOMPARE(entries(m_state), QStringList());
    }

    // A second repair waits for the first, which is ended while it waits:
    // the turn then comes, what the first left is settled, and the log is
    // repaired once, as the user had it.
    void turnAbandonedWhileWaiting_data() { addStepRows(); }
    void turnAbandonedWhileWaiting()
    {
        QFETCH(Step, step);
        QProcess child;
        QVERIFY(startChild(child, u"--hold-at-step"_s, step));
        QVERIFY(waitUntilHeld(child));

        // Ended from another thread once this one waits: on Windows for the
        // turn, which it says it does, so the end waits for that word however
        // slow the machine; on Linux for the first one's lease (said of by
        // nothing) or lock, so the end comes after a while at the latest.
        std::atomic<bool> waited = false;
        const qint64 pid = child.processId();
        std::thread ender([&] {
#ifdef Q_OS_WIN
            const auto patience = std::chrono::seconds(30);
#else
            const auto patience = std::chrono::milliseconds(300);
#endif
            const auto until = std::chrono::steady_clock::now() + patience;
            while (!waited && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
#ifdef Q_OS_WIN
            const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(pid));
            TerminateProcess(process, 9);
            CloseHandle(process);
#else
            ::kill(pid_t(pid), SIGKILL);
#endif
        });
        const auto joined = qScopeGuard([&] { ender.join(); });
        prependToFile(m_log, SecondBlock, m_state, [&](qint64, qint64 total) {
            if (total == WaitingForTurn)
                waited = true;
        });
        QVERIFY(child.waitForFinished(30'000));
        const bool childRepaired = step == Step::Completed;
        QCOMPARE(read(m_log), SecondBlock + (childRepaired ? Block : QByteArray()) + m_old);
        QCOMPARE(entries(m_state), QStringList());
#ifdef Q_OS_WIN
        // Instances take turns by a mutex there, and the window was told.
        if (!childRepaired)
            QVERIFY(waited);
#endif
    }

    // A record told of, whose copy the user then removed, goes; while the
    // copy is there it stays, and nothing is said again.
    void failedRecordGoesWithItsCopy()
    {
        cutOffAfter(Step::PieceMoved);
        const QString copy = copyPath();
        QVERIFY(QFile::remove(m_log));
        QVERIFY(writeFile(m_log, "a newer log"));
        QCOMPARE(restoreInterruptedRewrites(m_state).size(), 1);
        const QStringList told = QDir(m_state).entryList({u"*.failed"_s}, QDir::Files);
        QCOMPARE(told.size(), 1);

        QCOMPARE(restoreInterruptedRewrites(m_state), QStringList());
        QVERIFY(QFile::exists(copy));
        QCOMPARE(QDir(m_state).entryList({u"*.failed"_s}, QDir::Files), told);

        QVERIFY(QFile::remove(copy) && QDir().rmdir(QFileInfo(copy).path()));
        QCOMPARE(restoreInterruptedRewrites(m_state), QStringList());
        QCOMPARE(entries(m_state), QStringList());
        QCOMPARE(read(m_log), QByteArray("a newer log"));
    }

    // A start while a repair runs in another instance (here: a backup still
    // held) leaves its record and copy alone; once the repair is over they
    // are settled. Beside it, a copy with no record, which only a backup cut
    // off before its record leaves, is swept.
    void startLeavesARunningRepair()
    {
        QProcess child;
        QVERIFY(startChild(child, u"--hold-at-step"_s, Step::PieceMoved));
        QVERIFY(waitUntilHeld(child));
        // The log itself is not read meanwhile: a reader is let in only as
        // the repair gives way.
        QCOMPARE(restoreInterruptedRewrites(m_state), QStringList());
        QVERIFY(QFile::exists(recordPath()));
        QVERIFY(QFile::exists(copyPath()));

        child.kill();
        QVERIFY(child.waitForFinished(30'000));
        QCOMPARE(restoreInterruptedRewrites(m_state), QStringList{FileErrors::interruptedRepairUndone(m_log)});
        QCOMPARE(read(m_log), m_old);
        QCOMPARE(entries(m_state), QStringList());
    }

    void copyWithoutRecordIsSwept_data()
    {
        QTest::addColumn<bool>("held");
        QTest::newRow("left by a cut-off backup") << false;
        QTest::newRow("held by a backup being made") << true;
    }
    void copyWithoutRecordIsSwept()
    {
        QFETCH(bool, held);
        const QString folder = BackupFiles::createFolder(m_state, u"backup-"_s);
        QVERIFY(!folder.isEmpty());
        const QString copy = folder + u"/お絵かき.nylg"_s;
        BackupFiles::File file = BackupFiles::createNew(copy, BackupFiles::Holding::Held);
        QVERIFY(file.isOpen());
        QVERIFY(BackupFiles::writeAt(file.get(), m_old.left(100), 0));
        if (!held)
            file = BackupFiles::File();
        QCOMPARE(restoreInterruptedRewrites(m_state), QStringList());
        QCOMPARE(QFile::exists(copy), held);
        QCOMPARE(read(m_log), m_old);
        if (!held)
            QCOMPARE(entries(m_state), QStringList());
    }

    // A state folder that takes no copy: the repair fails naming it, before
    // the log is touched, and leaves nothing; beside it, one that does.
    void stateFolderThatTakesNoCopy_data()
    {
        QTest::addColumn<bool>("takesCopy");
        QTest::newRow("a folder") << true;
        QTest::newRow("a file where the folder should be") << false;
    }
    void stateFolderThatTakesNoCopy()
    {
        QFETCH(bool, takesCopy);
        if (!takesCopy) {
            QVERIFY(QDir(m_state).removeRecursively());
            QVERIFY(writeFile(m_state, "not a folder"));
        }
        BackupFiles::LogToRestore log = BackupFiles::openLogToRestore(m_log);
        QCOMPARE(log.how, BackupFiles::LogOpened::Yes);
        const std::optional<BackupFiles::Identity> identity = BackupFiles::identify(log.file.get());
        QVERIFY(identity);
        try {
            InPlaceBackup backup(m_state, log.file.get(), m_log, *identity, Block, {});
            QVERIFY(takesCopy);
            // Read through the backup's own handle: it holds the copy alone.
            QByteArray copied(m_old.size() + 1, Qt::Uninitialized);
            const qint64 got = BackupFiles::readAt(backup.copy(), copied.data(), copied.size(), 0);
            QCOMPARE(copied.left(got), m_old);
        } catch (const RepairError &error) {
            QVERIFY(!takesCopy);
            QCOMPARE(error.text(), FileErrors::cannotCreate(m_state).text());
        }
        QCOMPARE(read(m_log), m_old);
        if (takesCopy)
            QCOMPARE(entries(m_state), QStringList());
    }
};

QTEST_GUILESS_MAIN(tst_InPlaceBackup)
#include "tst_inplacebackup.moc"
