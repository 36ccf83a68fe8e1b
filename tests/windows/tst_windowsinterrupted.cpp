// Repairs on Windows cut off part-way (the process ended with TerminateProcess,
// as a crash or the task manager ends it) and the start that follows, also
// where the log is out of reach at that start and where the volume's file IDs
// change on a rename or are 0; and two instances at once, taking turns: the
// log is always old or repaired, nothing is left beside it, and the state
// folder is empty once a start ran.

#include "FileErrors.h"
#include "HeaderBlock.h"
#include "InterruptedRepairs.h"
#include "LeftoverNote.h"
#include "RecordingDialogs.h"
#include "RepairError.h"
#include "ScriptedVolume.h"
#include "TestFiles.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>

#include <windows.h>

using namespace Qt::StringLiterals;
using testfiles::writeFile;
using testfiles::read;
using testfiles::entries;

namespace {

QByteArray blockOfWidth(qint32 width)
{
    return headerBlockBytes(headerBlockLines({width, 1200, 6000, 1}));
}

QByteArray bigLog()
{
    QByteArray bytes(24 << 20, Qt::Uninitialized);
    QRandomGenerator random(7);
    random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    return bytes;
}

struct Finished
{
    int exitCode = -1;
    QByteArray output;
};

} // namespace

class TestWindowsInterrupted : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void cutOffRepairIsSettledAtTheNextStart_data();
    void cutOffRepairIsSettledAtTheNextStart();
    void logHeldAtStartIsPutBackByALaterStart();
    void killedAtRandomMomentsLeavesOldOrRepaired_data();
    void killedAtRandomMomentsLeavesOldOrRepaired();
    void anotherSpellingWaitsForTheTurnOfOneEnded_data();
    void anotherSpellingWaitsForTheTurnOfOneEnded();
    void twoInstancesAtOnce_data();
    void twoInstancesAtOnce();
    void leftoversOfACutOffReplace_data();
    void leftoversOfACutOffReplace();
    void unreachableLogStaysPendingUntilALaterStart_data();
    void unreachableLogStaysPendingUntilALaterStart();

private:
    QStringList withState(QStringList arguments) const { return QStringList{u"--state"_s, m_state} + arguments; }
    Finished run(const QStringList &arguments);
    bool start(QProcess &process, const QStringList &arguments);
    void makeLog(bool hardLinked);

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_program;
    QString m_logs;
    QString m_state;
    QString m_log;
    QByteArray m_old;
    QStringList m_logEntries;
};

void TestWindowsInterrupted::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_program = m_dir->filePath(u"program"_s);
    m_logs = m_dir->filePath(u"logs"_s);
    m_state = QDir::toNativeSeparators(m_dir->filePath(u"state"_s));
    QVERIFY(QDir().mkpath(m_program) && QDir().mkpath(m_logs));
    m_log = QDir::toNativeSeparators(QDir(m_logs).filePath(u"a.nylg"_s));
}

void TestWindowsInterrupted::makeLog(bool hardLinked)
{
    m_old = bigLog();
    QVERIFY(writeFile(m_log, m_old));
    m_logEntries = QStringList{QFileInfo(m_log).fileName()};
    if (hardLinked) {
        const QString link = QDir::toNativeSeparators(QDir(m_logs).filePath(u"b.nylg"_s));
        QVERIFY(CreateHardLinkW(link.toStdWString().c_str(), m_log.toStdWString().c_str(), nullptr));
        m_logEntries.append(u"b.nylg"_s);
    }
}

Finished TestWindowsInterrupted::run(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral(REPAIR_CHILD), arguments);
    if (!process.waitForFinished(120'000))
        process.kill();
    process.waitForFinished();
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput().replace("\r\n", "\n")};
}

bool TestWindowsInterrupted::start(QProcess &process, const QStringList &arguments)
{
    process.start(QStringLiteral(REPAIR_CHILD), arguments);
    return process.waitForReadyRead(60'000) && process.readLine().trimmed() == "started";
}

void TestWindowsInterrupted::cutOffRepairIsSettledAtTheNextStart_data()
{
    QTest::addColumn<bool>("hardLinked");
    QTest::addColumn<int>("dieAfter");
    QTest::addColumn<QByteArray>("restoreOutput");
    QTest::addColumn<QString>("name");

    const QByteArray undone = "message\t" + FileErrors::interruptedRepairUndone(QString()).toUtf8();
    // A hard-linked log is rewritten in place: its old bytes are first copied
    // to the state folder (24 reports of 1 MiB), then moved back behind the block.
    QTest::newRow("in place, while the old bytes are copied away") << true << 5 << QByteArray() << u"a.nylg"_s;
    QTest::newRow("in place, halfway through the move") << true << 36 << undone << u"a.nylg"_s;
    // Windows takes a lone surrogate in a name as any other unit; the record
    // must name that log and no other.
    QTest::newRow("in place, halfway through the move, a name that is no valid UTF-16")
        << true << 36 << undone << u"a"_s + QChar(0xD800) + u"b.nylg"_s;
    QTest::newRow("replaced by a new file, halfway through the copy") << false << 12 << QByteArray() << u"a.nylg"_s;
}

void TestWindowsInterrupted::cutOffRepairIsSettledAtTheNextStart()
{
    QFETCH(bool, hardLinked);
    QFETCH(int, dieAfter);
    QFETCH(QByteArray, restoreOutput);
    QFETCH(QString, name);
    m_log = QDir::toNativeSeparators(QDir(m_logs).filePath(name));
    if (!writeFile(m_log, {}))
        QSKIP("This file system takes no such name (Wine's file systems are Linux's, whose names are UTF-8)");
    makeLog(hardLinked);
    // A log of another name that valid UTF-16 would make of it stays as it is.
    const QString lookalike = QDir(m_logs).filePath(QString(name).replace(QChar(0xD800), QChar(0xFFFD)));
    if (lookalike != QDir::fromNativeSeparators(m_log)) {
        QVERIFY(writeFile(lookalike, "another log"));
        m_logEntries.append(QFileInfo(lookalike).fileName());
        m_logEntries.sort();
    }

    const Finished cut = run(withState({u"--die-after"_s, QString::number(dieAfter), m_program, m_log}));
    QCOMPARE(cut.exitCode, 9);
    QCOMPARE(cut.output, QByteArray("started\n"));
    if (!restoreOutput.isEmpty())
        QVERIFY(read(m_log) != m_old);

    const Finished restore = run(withState({u"--restore"_s}));
    QCOMPARE(restore.exitCode, 0);
    if (restoreOutput.isEmpty()) {
        QCOMPARE(restore.output, QByteArray());
    } else {
        // The message names the log.
        const QByteArray expected = "message\t" + FileErrors::interruptedRepairUndone(m_log).toUtf8() + "\n";
        QCOMPARE(restore.output, expected);
    }
    QCOMPARE(read(m_log), m_old);
    QCOMPARE(entries(m_logs), m_logEntries);
    QCOMPARE(entries(m_state), QStringList());

    // A later repair goes through as if nothing had happened.
    const Finished again = run(withState({m_program, m_log}));
    QCOMPARE(again.output, QByteArray("started\nok\n"));
    QCOMPARE(read(m_log), blockOfWidth(900) + m_old);
    if (lookalike != QDir::fromNativeSeparators(m_log))
        QCOMPARE(read(lookalike), QByteArray("another log"));
}

void TestWindowsInterrupted::logHeldAtStartIsPutBackByALaterStart()
{
    makeLog(true);
    QCOMPARE(run(withState({u"--die-after"_s, u"36"_s, m_program, m_log})).exitCode, 9);
    const QByteArray halfMoved = read(m_log);
    QVERIFY(halfMoved != m_old);

    {
        // The chat client, or an antivirus, holding the log at the start.
        HANDLE holder = CreateFileW(m_log.toStdWString().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        QVERIFY(holder != INVALID_HANDLE_VALUE);
        const Finished held = run(withState({u"--restore"_s}));
        CloseHandle(holder);
        QCOMPARE(held.exitCode, 0);
        QCOMPARE(held.output, QByteArray());
        QCOMPARE(read(m_log), halfMoved);
    }

    const Finished later = run(withState({u"--restore"_s}));
    QCOMPARE(later.output, "message\t" + FileErrors::interruptedRepairUndone(m_log).toUtf8() + "\n");
    QCOMPARE(read(m_log), m_old);
    QCOMPARE(entries(m_state), QStringList());
}

void TestWindowsInterrupted::killedAtRandomMomentsLeavesOldOrRepaired_data()
{
    QTest::addColumn<bool>("hardLinked");
    QTest::newRow("replaced by a new file") << false;
    QTest::newRow("rewritten in place") << true;
}

void TestWindowsInterrupted::killedAtRandomMomentsLeavesOldOrRepaired()
{
    QFETCH(bool, hardLinked);
    makeLog(hardLinked);
    QProcess timed;
    QVERIFY(start(timed, withState({m_program, m_log})));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(timed.waitForFinished(120'000));
    const qint64 repairMs = std::max<qint64>(clock.elapsed(), 1);
    QByteArray expected = read(m_log);
    QCOMPARE(expected, blockOfWidth(900) + m_old);

    const quint32 seed = QRandomGenerator::global()->generate();
    qInfo("kill moments from seed %u; one repair takes %lld ms", seed, repairMs);
    QRandomGenerator random(seed);
    int keptOld = 0;
    int madeNew = 0;
    for (int kill = 0; kill < 12; ++kill) {
        const QByteArray before = expected;
        QProcess process;
        QVERIFY(start(process, withState({m_program, m_log})));
        const qint64 delay = qint64(random.bounded(double(repairMs) * 1.2));
        QThread::msleep(quint64(delay));
        // TerminateProcess, as the task manager ends a program.
        process.kill();
        QVERIFY(process.waitForFinished(30'000));
        QCOMPARE(run(withState({u"--restore"_s})).exitCode, 0);

        const QByteArray now = read(m_log);
        const QString moment = u"killed %1 ms after the start"_s.arg(delay);
        if (now == before) {
            ++keptOld;
        } else {
            QVERIFY2(now == blockOfWidth(900) + before, qPrintable(moment + u": neither old nor repaired"_s));
            expected = now;
            ++madeNew;
        }
        QVERIFY2(entries(m_logs) == m_logEntries, qPrintable(moment + u": "_s + entries(m_logs).join(u' ')));
        QVERIFY2(entries(m_state).isEmpty(), qPrintable(moment + u": "_s + entries(m_state).join(u' ')));
        const QStringList program = entries(m_program);
        QVERIFY2(program == QStringList{u"Temp.txt"_s}, qPrintable(moment + u": "_s + program.join(u' ')));
    }
    qInfo("%d kills left the old log, %d the repaired one", keptOld, madeNew);
}

void TestWindowsInterrupted::anotherSpellingWaitsForTheTurnOfOneEnded_data()
{
    QTest::addColumn<QString>("spelling");
    QTest::newRow("the same spelling") << u"same"_s;
    QTest::newRow("another case") << u"upper case"_s;
    QTest::newRow("the \\\\?\\ form") << u"prefixed"_s;
    QTest::newRow("the short 8.3 name") << u"short"_s;
    QTest::newRow("another hard link") << u"hard link"_s;
}

// One instance rewrites a hard-linked log in place and is ended once its
// block is at the head; another, given the log by another spelling, waits
// for the first one's turn meanwhile, then puts the log back and repairs it:
// every spelling of one log shares its turn and its record.
void TestWindowsInterrupted::anotherSpellingWaitsForTheTurnOfOneEnded()
{
    QFETCH(QString, spelling);
    makeLog(true);
    const std::wstring log = m_log.toStdWString();
    QString other = m_log;
    if (spelling == u"upper case"_s) {
        other = QFileInfo(m_log).path() + u'\\' + QFileInfo(m_log).fileName().toUpper();
    } else if (spelling == u"prefixed"_s) {
        other = u"\\\\?\\"_s + m_log;
    } else if (spelling == u"short"_s) {
        // A short name, as Windows makes one for a name that is no 8.3 name.
        const QString longName = QDir::toNativeSeparators(QDir(m_logs).filePath(u"shared log file.nylg"_s));
        QVERIFY(MoveFileExW(log.c_str(), longName.toStdWString().c_str(), 0));
        m_log = longName;
        m_logEntries = QStringList{u"b.nylg"_s, u"shared log file.nylg"_s};
        wchar_t shortPath[MAX_PATH] = {};
        const DWORD length = GetShortPathNameW(m_log.toStdWString().c_str(), shortPath, MAX_PATH);
        other = QString::fromWCharArray(shortPath, int(length));
        if (length == 0 || QFileInfo(other).fileName() == QFileInfo(m_log).fileName())
            QSKIP("This volume makes no short names");
    } else if (spelling == u"hard link"_s) {
        other = QDir::toNativeSeparators(QDir(m_logs).filePath(u"b.nylg"_s));
    }

    QProcess first;
    QVERIFY(start(first, withState({u"--hold-at-step"_s, u"2"_s, m_program, m_log})));
    QVERIFY(first.waitForReadyRead(60'000));
    QCOMPARE(first.readLine().trimmed(), QByteArray("held"));
    QProcess second;
    QVERIFY(start(second, withState({u"--width"_s, u"2222"_s, m_program, other})));
    // Given a moment to reach the turn: one that came later would find the
    // first ended and settle the same.
    QThread::msleep(300);
    QCOMPARE(second.state(), QProcess::Running);
    first.kill();
    QVERIFY(first.waitForFinished(30'000));
    QVERIFY(second.waitForFinished(60'000));
    const QByteArray said = second.readAllStandardOutput().replace("\r\n", "\n");
    QCOMPARE(said, QByteArray("ok\n"));
    QCOMPARE(read(m_log), blockOfWidth(2222) + m_old);
    QCOMPARE(entries(m_logs), m_logEntries);
    QCOMPARE(entries(m_state), QStringList());
}

void TestWindowsInterrupted::twoInstancesAtOnce_data()
{
    QTest::addColumn<bool>("sameLog");
    QTest::newRow("each its own log, one program folder") << false;
    // They take turns: each repairs the log the other put in place.
    QTest::newRow("one log") << true;
}

void TestWindowsInterrupted::twoInstancesAtOnce()
{
    QFETCH(bool, sameLog);
    constexpr int Repairs = 100;
    const QList<qint32> widths = {1111, 2222};
    QStringList logs;
    std::vector<std::unique_ptr<QProcess>> instances;
    for (const qint32 width : widths) {
        const QString log = sameLog ? m_log : QDir::toNativeSeparators(QDir(m_logs).filePath(u"%1.nylg"_s.arg(width)));
        if (logs.isEmpty() || !sameLog)
            QVERIFY(writeFile(log, "old"));
        logs.append(log);
        auto process = std::make_unique<QProcess>();
        process->start(QStringLiteral(REPAIR_CHILD), withState({u"--width"_s, QString::number(width), u"--repeat"_s,
                                                                QString::number(Repairs), m_program, log}));
        instances.push_back(std::move(process));
    }
    // Both are waited for in the event loop, which reads their output as it
    // comes: waiting on one alone left the other's last line unread at times.
    QVERIFY(QTest::qWaitFor(
        [&] {
            return std::all_of(instances.begin(), instances.end(),
                               [](const auto &process) { return process->state() == QProcess::NotRunning; });
        },
        300'000));
    QList<QByteArray> outputs;
    QList<int> exitCodes;
    for (auto &process : instances) {
        process->waitForFinished();
        outputs.append(process->readAllStandardOutput().replace("\r\n", "\n"));
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        exitCodes.append(process->exitCode());
    }
    const QByteArray ok = "started\nok\n";
    // Every log is its old bytes behind whole blocks, all of each instance's.
    QList<int> counts(widths.size(), 0);
    for (const QString &log : sameLog ? logs.mid(0, 1) : logs) {
        QByteArray rest = read(log);
        for (bool found = true; found;) {
            found = false;
            for (qsizetype i = 0; i < widths.size(); ++i) {
                if (rest.startsWith(blockOfWidth(widths[i]))) {
                    rest = rest.mid(blockOfWidth(widths[i]).size());
                    ++counts[i];
                    found = true;
                }
            }
        }
        QCOMPARE(rest, QByteArray("old"));
    }
    for (qsizetype i = 0; i < widths.size(); ++i) {
        // The exit status says how each ended: under Wine the last line of an
        // instance that ended while the other still ran is at times not read
        // before the process is reported finished. What was read must be the
        // start of the success.
        QVERIFY2(exitCodes[i] == 0, outputs[i].constData());
        QVERIFY2(ok.startsWith(outputs[i]) && outputs[i].startsWith("started\n"), outputs[i].constData());
        QCOMPARE(counts[i], Repairs);
    }
    // The staging file holds one instance's block, whole.
    const QByteArray staged = read(QDir(m_program).filePath(u"Temp.txt"_s));
    QVERIFY(staged == blockOfWidth(widths[0]) || staged == blockOfWidth(widths[1]));
    QCOMPARE(entries(m_program), QStringList{u"Temp.txt"_s});
    QCOMPARE(entries(m_logs).size(), sameLog ? 1 : 2);
    QCOMPARE(entries(m_state), QStringList());
}

void TestWindowsInterrupted::leftoversOfACutOffReplace_data()
{
    QTest::addColumn<QString>("moment");
    // What the volume answers for file IDs: the system's, IDs from a file's
    // place in its folder (FAT, exFAT: a rename changes them), or none.
    QTest::addColumn<QString>("ids");
    // The log's folder is not there at the first start (a stick unplugged):
    // the note waits for a later one.
    QTest::addColumn<bool>("unplugged");
    for (const QString &ids : {u"system"_s, u"from names"_s, u"none"_s}) {
        const QByteArray answers = " (file IDs: " + ids.toUtf8() + ")";
        // The program ended after the replace, before the moved-aside log was deleted.
        QTest::newRow("after the replace" + answers) << u"replaced"_s << ids << false;
        // Ended inside ReplaceFileW: the log moved aside, the new file not moved in.
        QTest::newRow("inside the replace" + answers) << u"inside"_s << ids << false;
        // As inside, and then the chat client made a new log under the name.
        QTest::newRow("inside the replace, then a new log was made" + answers) << u"recreated"_s << ids << false;
        // As after, and then the chat client appended to the repaired log.
        QTest::newRow("after the replace, then appended to" + answers) << u"appended"_s << ids << false;
        // Ended before the replace: the new file still under its own name.
        QTest::newRow("before the replace" + answers) << u"before"_s << ids << false;
        // Ended as the new file was made, before the replace was named.
        QTest::newRow("as the new file was made" + answers) << u"made"_s << ids << false;
    }
    QTest::newRow("after the replace, the stick unplugged at the first start")
        << u"replaced"_s << u"from names"_s << true;
    QTest::newRow("as the new file was made, the stick unplugged at the first start")
        << u"made"_s << u"from names"_s << true;
}

void TestWindowsInterrupted::leftoversOfACutOffReplace()
{
    QFETCH(QString, moment);
    QFETCH(QString, ids);
    QFETCH(bool, unplugged);
    const QByteArray block = "block+";
    const QString newFile = QDir::toNativeSeparators(QDir(m_logs).filePath(u"~zv0000abcd.new"_s));
    const QString movedAside = QDir::toNativeSeparators(QDir(m_logs).filePath(u"~zv0000abcd.old"_s));
    QVERIFY(writeFile(m_log, "old"));
    QVERIFY(writeFile(newFile, block + "old"));
    // What the repair leaves when it is ended: its note, no longer held.
    {
        LeftoverNote note(m_state, newFile);
        if (moment != u"made"_s)
            QVERIFY(note.nameReplace(m_log, movedAside, block));
        note.keep();
    }
    if (moment != u"before"_s && moment != u"made"_s)
        QVERIFY(MoveFileExW(m_log.toStdWString().c_str(), movedAside.toStdWString().c_str(), 0));
    if (moment == u"replaced"_s || moment == u"appended"_s)
        QVERIFY(MoveFileExW(newFile.toStdWString().c_str(), m_log.toStdWString().c_str(), 0));
    if (moment == u"appended"_s) {
        QFile log(m_log);
        QVERIFY(log.open(QIODevice::Append) && log.write("stroke") == 6);
    }
    if (moment == u"recreated"_s)
        QVERIFY(writeFile(m_log, "stroke"));
    const QStringList leftBehind = entries(m_logs);

    ScriptedVolume volume;
    volume.idsFromNames = ids == u"from names"_s;
    volume.zeroIds = ids == u"none"_s;
    RecordingDialogs dialogs;
    if (unplugged) {
        const QString away = m_logs + u"-away"_s;
        QVERIFY(QDir().rename(m_logs, away));
        RestoreInterruptedRepairs(m_state, dialogs);
        QVERIFY(QDir().rename(away, m_logs));
        QCOMPARE(dialogs.calls, QList<RecordingDialogs::Call>());
        QCOMPARE(entries(m_logs), leftBehind);
        QCOMPARE(entries(m_state).size(), 1);
    }
    RestoreInterruptedRepairs(m_state, dialogs);

    if (moment == u"recreated"_s) {
        QCOMPARE(dialogs.calls, (QList<RecordingDialogs::Call>{
                                    RecordingDialogs::beep(zeved::Beep::Information),
                                    RecordingDialogs::message(FileErrors::interruptedRepairNotUndone(m_log, movedAside))}));
        QCOMPARE(read(m_log), QByteArray("stroke"));
        QCOMPARE(read(movedAside), QByteArray("old"));
        QCOMPARE(entries(m_logs), (QStringList{u"a.nylg"_s, u"~zv0000abcd.old"_s}));
    } else {
        QCOMPARE(dialogs.calls, QList<RecordingDialogs::Call>());
        const QByteArray expected = moment == u"replaced"_s ? block + "old"
            : moment == u"appended"_s                      ? block + "oldstroke"
                                                           : QByteArray("old");
        QCOMPARE(read(m_log), expected);
        QCOMPARE(entries(m_logs), QStringList{u"a.nylg"_s});
    }
    QCOMPARE(entries(m_state), QStringList());
}

void TestWindowsInterrupted::unreachableLogStaysPendingUntilALaterStart_data()
{
    QTest::addColumn<bool>("answers");
    // The folder is gone: a stick unplugged, a drive letter not mapped.
    QTest::newRow("the log's folder is not there") << true;
    // The folder does not answer: a share whose server is offline, which
    // keeps GetFileAttributesW waiting for the network's timeout.
    QTest::newRow("the log's folder does not answer") << false;
}

void TestWindowsInterrupted::unreachableLogStaysPendingUntilALaterStart()
{
    QFETCH(bool, answers);
    makeLog(true);
    QCOMPARE(run(withState({u"--die-after"_s, u"36"_s, m_program, m_log})).exitCode, 9);
    const QByteArray halfMoved = read(m_log);
    QVERIFY(halfMoved != m_old);
    const QStringList pending = entries(m_state);

    {
        RecordingDialogs dialogs;
        const QString away = m_logs + u"-away"_s;
        ScriptedVolume volume;
        if (answers)
            QVERIFY(QDir().rename(m_logs, away));
        else
            volume.silentFolders.append(ScriptedVolume::tail(m_logs));
        RestoreInterruptedRepairs(m_state, dialogs);
        // The start did not wait for the question it asked.
        QCOMPARE(volume.stillAsking(), !answers);
        volume.releaseFolders();
        if (answers)
            QVERIFY(QDir().rename(away, m_logs));
        QCOMPARE(dialogs.calls, QList<RecordingDialogs::Call>());
        QCOMPARE(read(m_log), halfMoved);
        // The record waits, with the count of starts that missed its log.
        QStringList nowPending = entries(m_state);
        QCOMPARE(nowPending.removeIf([](const QString &name) { return name.endsWith(u".missed"_s); }), 1);
        QCOMPARE(nowPending, pending);
    }

    const Finished later = run(withState({u"--restore"_s}));
    QCOMPARE(later.output, "message\t" + FileErrors::interruptedRepairUndone(m_log).toUtf8() + "\n");
    QCOMPARE(read(m_log), m_old);
    QCOMPARE(entries(m_logs), m_logEntries);
    QCOMPARE(entries(m_state), QStringList());
}

QTEST_MAIN(TestWindowsInterrupted)
#include "tst_windowsinterrupted.moc"
