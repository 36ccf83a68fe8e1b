// Repairs of a small log cut off at each of their file-system calls in turn.
// A stand-in for those calls (syscall_shim.c), put in front of the C library
// of a repair_child process, counts them from the repair's first look at its
// folders and hits the N-th: the call fails, or the process is killed just
// before it. N goes 1, 2, 3, ... until a repair ends before its N-th call;
// each N has folders of its own.
//
// After each repair the program's start-up runs, without the stand-in. Then
// the log holds its old bytes or the repaired ones, nothing is left beside
// it, and the state folder holds at most a staging file. A repair whose call
// failed must have said what it did: "ok" only for a repaired log, an error
// only for a log as it was, unless the error names the file that keeps its
// old bytes.

#include "LinuxFixture.h"
#include "SshfsHome.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace fixture;

namespace {

// A second hard link makes the repair rewrite the log in place. Each, also
// where no lease is granted (which the repair then cannot hold against
// other programs).
enum class Layout { Single, HardLinked, WithoutLease, HardLinkedWithoutLease };

bool hardLinked(Layout layout)
{
    return layout == Layout::HardLinked || layout == Layout::HardLinkedWithoutLease;
}

bool leaseless(Layout layout)
{
    return layout == Layout::WithoutLease || layout == Layout::HardLinkedWithoutLease;
}
// The file system the case folders are on: the test's own, a tmpfs of its
// own (root only), a FUSE file system over a folder (bindfs), or a network
// home over SSH (sshfs, from a loopback SSH server of the test's own).
enum class Mount { None, Tmpfs, Bindfs, Sshfs };

// A log that must be rewritten in place where nothing holds other programs
// off it (no lease, or a FUSE home's, which holds no one): refused before
// anything is written, beside the same layout held, repaired.
bool refused(Layout layout, Mount mount)
{
    return hardLinked(layout) && (leaseless(layout) || mount == Mount::Bindfs);
}

// Far more calls than a repair of a small log makes: a sweep that gets here
// would never end.
constexpr int MaxCalls = 2000;

const QByteArray OldBytes = randomBytes(6000, 41);
constexpr mode_t LogMode = 0640;

// What a repair_child run printed and how it ended.
struct Child
{
    bool finished = false;
    bool killed = false;
    int exitCode = -1;
    QString output;
    QString standardError;

    // What a repair printed after "started": "ok" or "error<TAB>text", where
    // the text may run over several lines; empty where it printed neither.
    QString verdict() const
    {
        const QString started = u"started\n"_s;
        QString rest = output.startsWith(started) ? output.mid(started.size()) : output;
        if (rest.endsWith(u'\n'))
            rest.chop(1);
        return rest == u"ok"_s || rest.startsWith(u"error\t"_s) ? rest : QString();
    }
    // What a start-up told the user, one line each.
    QStringList messages() const
    {
        QStringList told;
        for (const QString &line : output.split(u'\n', Qt::SkipEmptyParts)) {
            if (line.startsWith(u"message\t"_s))
                told.append(line.mid(8));
        }
        return told;
    }
};

Child runChild(const QStringList &arguments, const QProcessEnvironment &environment)
{
    QProcess process;
    process.setProgram(QStringLiteral(REPAIR_CHILD));
    process.setArguments(arguments);
    process.setProcessEnvironment(environment);
    process.start();
    Child child;
    if (!process.waitForFinished(60'000)) {
        child.standardError = u"did not finish: "_s + process.errorString();
        process.kill();
        process.waitForFinished(10'000);
        return child;
    }
    child.finished = true;
    child.killed = process.exitStatus() == QProcess::CrashExit;
    child.exitCode = child.killed ? -1 : process.exitCode();
    child.output = QString::fromUtf8(process.readAllStandardOutput());
    child.standardError = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
    return child;
}

// The environment without the stand-in's settings, as the program starts.
QProcessEnvironment plainEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString &name : environment.keys()) {
        if (name.startsWith(u"ZEVED_FAULT_"_s))
            environment.remove(name);
    }
    return environment;
}

// What the stand-in wrote: the call it hit, if any, and how many it counted.
struct Report
{
    // The call's name and what it worked on; empty where none was hit.
    QString hit;
    qint64 calls = -1;
};

Report readReport(const QString &path)
{
    Report report;
    for (const QString &line : QString::fromUtf8(readBytes(path)).split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(u'\t');
        if (fields.value(0) == u"hit"_s)
            report.hit = fields.value(2) + u' ' + fields.value(3);
        else if (fields.value(0) == u"calls"_s)
            report.calls = fields.value(1).toLongLong();
    }
    return report;
}

// The file an error names as holding the log's old bytes; empty where it names none.
QString copyNamedIn(const QString &error)
{
    const QString before = u"\n元の内容は "_s;
    const QString after = u" に残っています"_s;
    const qsizetype start = error.indexOf(before);
    if (start < 0 || !error.endsWith(after))
        return {};
    return error.mid(start + before.size(), error.size() - after.size() - start - before.size());
}

QString describeLog(const QString &path)
{
    if (!QFileInfo::exists(path))
        return u"gone"_s;
    const QByteArray bytes = readBytes(path);
    if (bytes == OldBytes)
        return u"its old bytes"_s;
    if (bytes == DefaultBlock + OldBytes)
        return u"repaired"_s;
    return u"%1 bytes, neither its old %2 nor repaired"_s.arg(bytes.size()).arg(OldBytes.size());
}

// What an uncut repair of a fresh log sees: its folder holding the log (and
// its second name), the program's folder beside them, the state folder
// elsewhere, all in one case folder that the stand-in counts from.
struct Case
{
    QString folder;
    QString files;
    QString program;
    QString log;
    QString link;
    QString state;

    bool make(const QString &root, int n, Layout layout)
    {
        folder = root + u'/' + QString::number(n);
        files = folder + u"/files"_s;
        program = files + u"/program"_s;
        log = files + u"/a.nylg"_s;
        link = files + u"/b.nylg"_s;
        state = folder + u"/state"_s;
        return QDir().mkpath(program) && writeBytes(log, OldBytes)
            && ::chmod(QFile::encodeName(log).constData(), LogMode) == 0
            && (!hardLinked(layout)
                || ::link(QFile::encodeName(log).constData(), QFile::encodeName(link).constData()) == 0);
    }

    QString shown(QString text) const { return text.replace(folder, u"<case>"_s); }
};

// Whether the repair's last word fits the log as the repair left it.
QStringList verdictProblems(const Child &repair, const Case &files)
{
    if (!repair.finished)
        return {repair.standardError};
    if (repair.killed)
        return {u"the repair crashed: "_s + repair.standardError};
    const QString verdict = repair.verdict();
    if (verdict.isEmpty())
        return {u"the repair printed no verdict (exit %1): %2 %3"_s.arg(repair.exitCode)
                    .arg(files.shown(repair.output), repair.standardError)};
    const QByteArray log = readBytes(files.log);
    if (verdict == u"ok"_s) {
        if (log != DefaultBlock + OldBytes)
            return {u"the repair said ok, but the log is "_s + describeLog(files.log)};
        return {};
    }
    const QString error = verdict.mid(6);
    const QString copy = copyNamedIn(error);
    if (copy.isEmpty()) {
        if (log != OldBytes)
            return {u"the repair said \"%1\", but the log is %2"_s.arg(files.shown(error), describeLog(files.log))};
        return {};
    }
    if (!QFileInfo(copy).isFile() || readBytes(copy) != OldBytes)
        return {u"the repair said the old bytes are in %1, but that file %2"_s.arg(
            files.shown(copy), QFileInfo(copy).isFile() ? u"holds others"_s : u"is missing"_s)};
    return {};
}

// What the start-up left: the log old or repaired, nothing beside it, the
// state folder settled.
QStringList settledProblems(const Case &files, Layout layout)
{
    QStringList problems;
    const QByteArray log = readBytes(files.log);
    if (log != OldBytes && log != DefaultBlock + OldBytes)
        problems.append(u"the log is "_s + describeLog(files.log));
    struct stat info {};
    if (::stat(QFile::encodeName(files.log).constData(), &info) == 0 && (info.st_mode & 07777) != LogMode)
        problems.append(u"the log's mode is %1"_s.arg(info.st_mode & 07777, 0, 8));
    if (hardLinked(layout)) {
        struct stat other {};
        if (::stat(QFile::encodeName(files.link).constData(), &other) != 0 || other.st_ino != info.st_ino)
            problems.append(u"the log's second name no longer reaches it"_s);
    }

    QStringList expected = {u"a.nylg"_s, u"program"_s};
    if (hardLinked(layout))
        expected.insert(1, u"b.nylg"_s);
    if (entries(files.files) != expected)
        problems.append(u"beside the log: "_s + entries(files.files).join(u' '));
    // The staging file is written whole or not at all, in either folder.
    for (const QString &folder : {files.program, files.state}) {
        const QStringList left = entries(folder);
        if (left.isEmpty())
            continue;
        if (left != QStringList{u"Temp.txt"_s})
            problems.append(u"in %1: %2"_s.arg(files.shown(folder), left.join(u' ')));
        else if (readBytes(folder + u"/Temp.txt"_s) != DefaultBlock)
            problems.append(u"%1/Temp.txt is not the block"_s.arg(files.shown(folder)));
    }
    return problems;
}

} // namespace

class TestRepairSweep : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void failingCall_data();
    void failingCall();
    void killedBeforeCall_data();
    void killedBeforeCall();
    void namesOnDiskBeforeTheRepairEnds_data();
    void namesOnDiskBeforeTheRepairEnds();

private:
    void sweep(Layout layout, bool kill, int error, bool again, Mount mount);
};

void TestRepairSweep::initTestCase()
{
    QVERIFY2(QFileInfo(QStringLiteral(REPAIR_CHILD)).isExecutable(), REPAIR_CHILD);
    QVERIFY2(QFileInfo::exists(QStringLiteral(SYSCALL_SHIM)), SYSCALL_SHIM);
}

void TestRepairSweep::failingCall_data()
{
    QTest::addColumn<Layout>("layout");
    QTest::addColumn<int>("error");
    // The same call, tried again at once, fails again, however often.
    QTest::addColumn<bool>("again");

    QTest::newRow("replaced by a rename: I/O error") << Layout::Single << EIO << false;
    QTest::newRow("replaced by a rename: disk full") << Layout::Single << ENOSPC << false;
    QTest::newRow("replaced by a rename: interrupted again and again") << Layout::Single << EINTR << true;
    QTest::newRow("in place behind a copy: I/O error") << Layout::HardLinked << EIO << false;
    QTest::newRow("in place behind a copy: disk full") << Layout::HardLinked << ENOSPC << false;
    QTest::newRow("in place behind a copy: interrupted again and again") << Layout::HardLinked << EINTR << true;
    QTest::newRow("replaced by a rename, no lease granted: I/O error") << Layout::WithoutLease << EIO << false;
    QTest::newRow("replaced by a rename, no lease granted: disk full") << Layout::WithoutLease << ENOSPC << false;
    QTest::newRow("in place, no lease granted: refused; I/O error") << Layout::HardLinkedWithoutLease << EIO << false;
    QTest::newRow("in place, no lease granted: refused; disk full")
        << Layout::HardLinkedWithoutLease << ENOSPC << false;
    QTest::newRow("in place, no lease granted: refused; interrupted again and again")
        << Layout::HardLinkedWithoutLease << EINTR << true;
}

void TestRepairSweep::failingCall()
{
    QFETCH(Layout, layout);
    QFETCH(int, error);
    QFETCH(bool, again);
    sweep(layout, false, error, again, Mount::None);
}

void TestRepairSweep::killedBeforeCall_data()
{
    QTest::addColumn<Layout>("layout");
    QTest::addColumn<Mount>("mount");

    QTest::newRow("replaced by a rename") << Layout::Single << Mount::None;
    QTest::newRow("replaced by a rename on a tmpfs") << Layout::Single << Mount::Tmpfs;
    // No unnamed file, no exchange: renamed over the log, the old log under
    // a second name meanwhile.
    QTest::newRow("replaced by a rename on a FUSE home") << Layout::Single << Mount::Bindfs;
    // Inode numbers given per name: the second name is told by its length
    // and times.
    QTest::newRow("replaced by a rename on an sshfs home") << Layout::Single << Mount::Sshfs;
    QTest::newRow("in place behind a copy") << Layout::HardLinked << Mount::None;
    QTest::newRow("in place behind a copy on a tmpfs") << Layout::HardLinked << Mount::Tmpfs;
    QTest::newRow("in place on a FUSE home: refused") << Layout::HardLinked << Mount::Bindfs;
    QTest::newRow("replaced by a rename, no lease granted") << Layout::WithoutLease << Mount::None;
    QTest::newRow("replaced by a rename on a FUSE home, no lease granted") << Layout::WithoutLease << Mount::Bindfs;
    QTest::newRow("in place, no lease granted: refused") << Layout::HardLinkedWithoutLease << Mount::None;
}

void TestRepairSweep::killedBeforeCall()
{
    QFETCH(Layout, layout);
    QFETCH(Mount, mount);
    sweep(layout, true, 0, false, mount);
}

// A power cut right after the repair reported must not bring the old log
// back: where the log's name changes hands (an exchange, then the old log's
// removal), its folder is flushed after the last change and before the end.
// Beside it, the rewrite in place, whose flush of the log itself is what
// keeps it.
void TestRepairSweep::namesOnDiskBeforeTheRepairEnds_data()
{
    QTest::addColumn<Layout>("layout");
    QTest::newRow("replaced by a rename") << Layout::Single;
    QTest::newRow("in place behind a copy") << Layout::HardLinked;
}

void TestRepairSweep::namesOnDiskBeforeTheRepairEnds()
{
    QFETCH(Layout, layout);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Case files;
    QVERIFY(files.make(dir.path(), 1, layout));
    const QString reportPath = dir.filePath(u"report"_s);
    QProcessEnvironment traced = plainEnvironment();
    const QString preload = traced.value(u"LD_PRELOAD"_s);
    traced.insert(u"LD_PRELOAD"_s, QStringLiteral(SYSCALL_SHIM) + (preload.isEmpty() ? QString() : u' ' + preload));
    const QString asan = traced.value(u"ASAN_OPTIONS"_s);
    traced.insert(u"ASAN_OPTIONS"_s, (asan.isEmpty() ? QString() : asan + u':') + u"verify_asan_link_order=0"_s);
    traced.insert(u"ZEVED_FAULT_FROM"_s, files.folder + u'/');
    traced.insert(u"ZEVED_FAULT_TRACE"_s, u"1"_s);
    traced.insert(u"ZEVED_FAULT_REPORT"_s, reportPath);

    const Child repair = runChild({u"--state"_s, files.state, files.program, files.log}, traced);
    QCOMPARE(repair.verdict(), u"ok"_s);
    QCOMPARE(readBytes(files.log), DefaultBlock + OldBytes);

    // The calls, in order, as "name what".
    QStringList calls;
    for (const QString &line : QString::fromUtf8(readBytes(reportPath)).split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(u'\t');
        if (fields.value(0) == u"call"_s)
            calls.append(fields.value(2) + u' ' + fields.value(3));
    }
    const auto lastIndexStarting = [&](const QString &prefix) {
        for (qsizetype i = calls.size() - 1; i >= 0; --i) {
            if (calls[i].startsWith(prefix))
                return i;
        }
        return qsizetype(-1);
    };
    // The new file renamed over the log, the old log's second name removed
    // after it.
    const qsizetype exchanged = lastIndexStarting(u"renameat "_s + files.files + u"/.zeved-"_s);
    const qsizetype removed = lastIndexStarting(u"unlinkat "_s + files.files + u"/.zeved-"_s);
    const qsizetype flushed = calls.lastIndexOf(u"fsync "_s + files.files);
    if (layout == Layout::Single) {
        QVERIFY2(exchanged >= 0 && removed > exchanged, qPrintable(files.shown(calls.join(u'\n'))));
        QVERIFY2(flushed > removed, qPrintable(files.shown(calls.join(u'\n'))));
    } else {
        QCOMPARE(exchanged, qsizetype(-1));
        QVERIFY2(calls.lastIndexOf(u"fsync "_s + files.log) >= 0, qPrintable(files.shown(calls.join(u'\n'))));
    }
}

void TestRepairSweep::sweep(Layout layout, bool kill, int error, bool again, Mount mount)
{
    if (mount != Mount::None && ::geteuid() != 0)
        QSKIP(qPrintable(u"running as uid %1: only root mounts here"_s.arg(::geteuid())));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString root = dir.path();
    std::unique_ptr<TmpfsMount> tmpfs;
    std::unique_ptr<BindfsMount> bindfs;
    std::unique_ptr<SshfsHome> sshfs;
    if (mount == Mount::Tmpfs) {
        root = dir.filePath(u"tmpfs"_s);
        QVERIFY(QDir().mkpath(root));
        tmpfs = std::make_unique<TmpfsMount>(root, 0, "size=16m,mode=0700");
        if (!tmpfs->isMounted())
            QSKIP(qPrintable(u"cannot mount a tmpfs here: "_s + tmpfs->error()));
    } else if (mount == Mount::Bindfs) {
        root = dir.filePath(u"fuse"_s);
        QVERIFY(QDir().mkpath(root) && QDir().mkpath(dir.filePath(u"under"_s)));
        bindfs = std::make_unique<BindfsMount>(dir.filePath(u"under"_s), root);
        if (!bindfs->isMounted())
            QSKIP(qPrintable(u"cannot mount bindfs here: "_s + bindfs->error()));
    } else if (mount == Mount::Sshfs) {
        sshfs = std::make_unique<SshfsHome>(dir.filePath(u"ssh-home"_s));
        if (!sshfs->isMounted())
            QSKIP(qPrintable(u"no sshfs home here: "_s + sshfs->error()));
        root = sshfs->mountPoint();
    }

    const QProcessEnvironment plain = plainEnvironment();
    QStringList failures;
    int n = 1;
    qint64 callsOfUncutRepair = -1;
    for (;; ++n) {
        QVERIFY2(n <= MaxCalls, "the repair never ended before its N-th call");
        Case files;
        QVERIFY(files.make(root, n, layout));
        // Beside the case folder: the stand-in writes it with calls it does not count.
        const QString reportPath = dir.filePath(u"report-%1"_s.arg(n));

        QProcessEnvironment cut = plain;
        const QString preload = plain.value(u"LD_PRELOAD"_s);
        cut.insert(u"LD_PRELOAD"_s, QStringLiteral(SYSCALL_SHIM) + (preload.isEmpty() ? QString() : u' ' + preload));
        // A sanitized repair_child would refuse a library loaded before its runtime.
        const QString asan = plain.value(u"ASAN_OPTIONS"_s);
        cut.insert(u"ASAN_OPTIONS"_s, (asan.isEmpty() ? QString() : asan + u':') + u"verify_asan_link_order=0"_s);
        cut.insert(u"ZEVED_FAULT_FROM"_s, files.folder + u'/');
        cut.insert(u"ZEVED_FAULT_AT"_s, QString::number(n));
        cut.insert(u"ZEVED_FAULT_REPORT"_s, reportPath);
        if (leaseless(layout))
            cut.insert(u"ZEVED_NO_LEASE"_s, u"1"_s);
        if (kill) {
            cut.insert(u"ZEVED_FAULT_KILL"_s, u"1"_s);
        } else {
            cut.insert(u"ZEVED_FAULT_ERRNO"_s, QString::number(error));
            cut.insert(u"ZEVED_FAULT_AGAIN"_s, again ? u"1"_s : u"0"_s);
        }

        const Child repair = runChild({u"--state"_s, files.state, files.program, files.log}, cut);
        const Report report = readReport(reportPath);
        const bool reached = !report.hit.isEmpty();
        QStringList problems;
        if (!reached && refused(layout, mount)) {
            // Nothing was cut: the repair must have been refused, the log untouched.
            if (!repair.verdict().startsWith(u"error\t"_s) || !repair.verdict().endsWith(u"を作成できません"_s)
                || readBytes(files.log) != OldBytes) {
                problems.append(u"uncut, the repair ended with \"%1\" (exit %2, %3) and the log %4"_s.arg(
                    files.shown(repair.output)).arg(repair.exitCode)
                    .arg(repair.standardError, describeLog(files.log)));
            }
        } else if (!reached) {
            // Nothing was cut: the repair must have done its work.
            if (repair.verdict() != u"ok"_s || readBytes(files.log) != DefaultBlock + OldBytes) {
                problems.append(u"uncut, the repair ended with \"%1\" (exit %2, %3) and the log %4"_s.arg(
                    files.shown(repair.output)).arg(repair.exitCode)
                    .arg(repair.standardError, describeLog(files.log)));
            }
        } else if (kill) {
            if (!repair.killed)
                problems.append(u"the repair was not killed: "_s + files.shown(repair.output));
        } else {
            problems += verdictProblems(repair, files);
        }
        const QString verdict = kill && reached
            ? u"killed"_s
            : files.shown(repair.verdict()).replace(u'\t', u' ').replace(u'\n', u' ');

        // What the program does at its next start.
        QStringList leftForStart = entries(files.state);
        leftForStart.removeOne(u"Temp.txt"_s);
        const Child start = runChild({u"--state"_s, files.state, u"--restore"_s}, plain);
        if (!start.finished || start.killed || start.exitCode != 0)
            problems.append(u"the start-up failed (exit %1): %2"_s.arg(start.exitCode).arg(start.standardError));
        problems += settledProblems(files, layout);
        if (repair.verdict() == u"ok"_s && readBytes(files.log) != DefaultBlock + OldBytes)
            problems.append(u"the start-up undid a repair reported ok"_s);
        const QStringList told = start.messages();
        // A start-up that had something to settle settled it for good. (With
        // nothing in the state folder, the first start-up was such a second one.)
        if (!leftForStart.isEmpty()) {
            const Child next = runChild({u"--state"_s, files.state, u"--restore"_s}, plain);
            if (!next.messages().isEmpty())
                problems.append(u"a second start-up told: "_s + files.shown(next.messages().join(u" | "_s)));
        } else if (!told.isEmpty()) {
            problems.append(u"the start-up told something with nothing in the state folder"_s);
        }

        qInfo("call %d %s: %s; start-up %s; log %s%s", n,
              qPrintable(reached ? files.shown(report.hit) : u"(none: the repair ended first)"_s),
              qPrintable(verdict.isEmpty() ? u"no verdict"_s : verdict),
              qPrintable(told.isEmpty() ? u"told nothing"_s : u"told \"%1\""_s.arg(files.shown(told.join(u" | "_s)))),
              qPrintable(describeLog(files.log)),
              qPrintable(problems.isEmpty() ? QString() : u" -- FAULT: "_s + problems.join(u"; "_s)));
        if (!problems.isEmpty())
            failures.append(u"call %1 (%2): %3"_s.arg(n).arg(files.shown(report.hit), problems.join(u"; "_s)));
        if (!reached) {
            callsOfUncutRepair = report.calls;
            break;
        }
    }

    QVERIFY2(n > 1, "the stand-in counted no call of the repair: is it preloaded?");
    // Each call is hit once only where every run makes the same calls in the
    // same order: the uncut run made exactly those that the sweep hit.
    QVERIFY2(callsOfUncutRepair == n - 1,
             qPrintable(u"the uncut repair made %1 calls, the sweep hit %2"_s.arg(callsOfUncutRepair).arg(n - 1)));
    QVERIFY2(failures.isEmpty(), qPrintable(u"\n"_s + failures.join(u'\n')));
}

QTEST_APPLESS_MAIN(TestRepairSweep)
#include "tst_repairsweep.moc"
