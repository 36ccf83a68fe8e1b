#include "CommandLine.h"
#include "ShowMainWindow.h"
#include "WindowFixture.h"

#include <QLabel>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScopeGuard>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace Qt::StringLiterals;
using Call = RecordingDialogs::Call;

namespace {

const QString Unsupported = u"非対応ファイルです"_s;

QString question(int count)
{
    return QString::number(count)
        + u"個のファイルを修正します。よろしいですか？\r\n(nylg/tmp以外のファイルは無視されます）"_s;
}

QString summary(int count)
{
    return QString::number(count) + u"個のnylg・tmpファイルを修正しました"_s;
}

// A window built as the program builds it, not yet shown, and a folder of logs
// that is the current folder, so relative names can be given.
struct StartFixture
{
    RecordingDialogs dialogs;
    QTemporaryDir programFolder;
    QTemporaryDir logs;
    QString previousFolder = QDir::currentPath();
    TForm1 form{dialogs, programFolder.path()};
    // Whether the window was on screen when the first box or sound came.
    std::optional<bool> shownAtFirstCall;

    StartFixture()
    {
        QDir::setCurrent(logs.path());
        dialogs.onCall = [this](const Call &) {
            if (!shownAtFirstCall)
                shownAtFirstCall = form.isVisible();
        };
        for (const char *name : {"a.nylg", "b.tmp", "c.txt", "-d.nylg"})
            write(QString::fromLatin1(name));
    }
    ~StartFixture() { QDir::setCurrent(previousFolder); }

    QString path(const QString &name) const { return QDir(logs.path()).filePath(name); }
    void write(const QString &name) const
    {
        QFile file(path(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(name.toUtf8()) < 0)
            qFatal("cannot write fixture %s", qPrintable(name));
    }
    QByteArray read(const QString &name) const { return WindowFixture::read(path(name)); }
};

// Counts the paint events a window gets.
class PaintCount : public QObject
{
public:
    explicit PaintCount(QWidget &window) { window.installEventFilter(this); }

    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++count;
        return false;
    }
};

} // namespace

class TestCommandLine : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup();

    void filesReachTheShownWindowAsOneDrop_data();
    void filesReachTheShownWindowAsOneDrop();
    void linesThatEndAtOnce_data();
    void linesThatEndAtOnce();
    void theProgramAnswers_data();
    void theProgramAnswers();
    void theProgramHandlesItsFiles_data();
    void theProgramHandlesItsFiles();
    void theProgramTakesNamesAsBytes();
};

void TestCommandLine::cleanup()
{
    const auto windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows)
        QVERIFY2(!window->isVisible(), window->metaObject()->className());
}

void TestCommandLine::filesReachTheShownWindowAsOneDrop_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("confirm");
    QTest::addColumn<QList<Call>>("calls");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<QStringList>("repaired");

    const QString start = u"ファイル名："_s;
    QTest::newRow("none") << QStringList{} << true << QList<Call>{} << QString() << QStringList{};
    QTest::newRow("one log, relative name")
        << QStringList{u"a.nylg"_s} << true << QList<Call>{} << u"a.nylg"_s << QStringList{};
    QTest::newRow("one log named after --")
        << QStringList{u"--"_s, u"-d.nylg"_s} << true << QList<Call>{} << u"-d.nylg"_s << QStringList{};
    QTest::newRow("one missing log is selected like a dropped one")
        << QStringList{u"gone.tmp"_s} << true << QList<Call>{} << u"gone.tmp"_s << QStringList{};
    QTest::newRow("one other file")
        << QStringList{u"c.txt"_s} << true
        << QList<Call>{RecordingDialogs::beep(zeved::Beep::Default), RecordingDialogs::message(Unsupported)}
        << QString() << QStringList{};
    QTest::newRow("several, confirmed")
        << QStringList{u"a.nylg"_s, u"c.txt"_s, u"b.tmp"_s} << true
        << QList<Call>{RecordingDialogs::confirm(question(3)), RecordingDialogs::beep(zeved::Beep::Information),
                       RecordingDialogs::message(summary(2))}
        << QString() << QStringList{u"a.nylg"_s, u"b.tmp"_s};
    QTest::newRow("several, declined")
        << QStringList{u"a.nylg"_s, u"b.tmp"_s} << false
        << QList<Call>{RecordingDialogs::confirm(question(2))} << QString() << QStringList{};
}

// What the start leaves until the window is on the screen (the start-up
// restore and its message among it) comes after the window's first paint and
// before the files named on the command line, which may be the logs it puts
// back.
void TestCommandLine::filesReachTheShownWindowAsOneDrop()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, confirm);
    QFETCH(QList<Call>, calls);
    QFETCH(QString, selected);
    QFETCH(QStringList, repaired);

    StartFixture f;
    f.dialogs.confirmAnswer = confirm;
    const CommandLine line = readCommandLine(QStringList{u"zeved"_s} + arguments);
    QCOMPARE(line.request, CommandLine::Request::Start);

    PaintCount paints(f.form);
    std::optional<int> paintsBeforeStartWork;
    const QString restored = u"restored at start"_s;
    showMainWindow(f.form, line.files, [&] {
        paintsBeforeStartWork = paints.count;
        f.dialogs.showMessage(restored);
    });
    QCOMPARE(paintsBeforeStartWork, std::nullopt);
    QVERIFY(QTest::qWaitForWindowExposed(&f.form));
    QTRY_COMPARE(f.dialogs.calls, QList<Call>{RecordingDialogs::message(restored)} + calls);
    QVERIFY(paintsBeforeStartWork.value_or(0) > 0);
    QCOMPARE(f.shownAtFirstCall, std::optional<bool>(true));

    if (selected.isEmpty()) {
        QTRY_VERIFY(f.form.CurrentFile.isEmpty());
    } else {
        // The name is taken as a drop gives it: a full path.
        QTRY_COMPARE(f.form.CurrentFile, f.path(selected));
        QCOMPARE(f.form.lblFile->text(), QDir::toNativeSeparators(f.path(selected)));
    }
    for (const QString &name : {u"a.nylg"_s, u"b.tmp"_s, u"c.txt"_s, u"-d.nylg"_s}) {
        const QByteArray body = name.toUtf8();
        QCOMPARE(f.read(name), repaired.contains(name) ? headerBlock(900, 1200, 6000, 1) + body : body);
    }
}

void TestCommandLine::linesThatEndAtOnce_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<CommandLine::Request>("request");
    QTest::addColumn<QString>("outputStart");

    // The program answers help before its application object exists, where the
    // usage line names "zeved"; the name shown here is this test's own.
    const QString usage = u"Usage: "_s;
    const QString version = u"zeved " ZEVED_VERSION "\n"_s;
    QTest::newRow("--help") << QStringList{u"--help"_s} << CommandLine::Request::Help << usage;
    QTest::newRow("-h") << QStringList{u"-h"_s} << CommandLine::Request::Help << usage;
    QTest::newRow("--help among files and unknown options")
        << QStringList{u"a.nylg"_s, u"-platform"_s, u"xcb"_s, u"--help"_s}
        << CommandLine::Request::Help << usage;
    QTest::newRow("--version") << QStringList{u"--version"_s} << CommandLine::Request::Version << version;
    QTest::newRow("-v with a file") << QStringList{u"-v"_s, u"a.nylg"_s} << CommandLine::Request::Version
                                    << version;
    QTest::newRow("unknown long option")
        << QStringList{u"--repair-all"_s, u"a.nylg"_s} << CommandLine::Request::Refuse
        << u"zeved: Unknown option 'repair-all'.\nTry 'zeved --help' for more information.\n"_s;
    // A single dash and a word is one option, as Qt's own options are written.
    QTest::newRow("unknown word after one dash")
        << QStringList{u"-hv"_s} << CommandLine::Request::Refuse << u"zeved: Unknown option 'hv'."_s;
}

void TestCommandLine::linesThatEndAtOnce()
{
    QFETCH(QStringList, arguments);
    QFETCH(CommandLine::Request, request);
    QFETCH(QString, outputStart);

    const CommandLine line = readCommandLine(QStringList{u"zeved"_s} + arguments);
    QCOMPARE(line.request, request);
    QVERIFY(line.endsAtOnce());
    QVERIFY2(line.output.startsWith(outputStart), qPrintable(line.output));
    if (request == CommandLine::Request::Help) {
        QVERIFY(line.output.contains(u" [options] [FILE...]\n"_s));
        QVERIFY(line.output.contains(u"--version"_s));
    }
    QVERIFY(line.output.endsWith(u'\n'));
    QCOMPARE(line.exitStatus(), request == CommandLine::Request::Refuse ? 2 : 0);
    QVERIFY(line.files.isEmpty());
}

// A platform the built program can start without a real display.
QString platformWithDisplay()
{
#ifdef Q_OS_WIN
    // The Windows program carries only the Windows platform.
    return u"windows"_s;
#else
    return u"offscreen"_s;
#endif
}

void TestCommandLine::theProgramAnswers_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("display");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");

    QTest::newRow("--help without a display")
        << QStringList{u"--help"_s} << false << 0 << u"Usage: zeved [options] [FILE...]"_s << QString();
    // The Japanese line survives the trip through a pipe.
    QTest::newRow("--help names the tool in Japanese")
        << QStringList{u"-h"_s} << false << 0
        << u"Usage: zeved [options] [FILE...]\nRepairs the animation data of Nuyu paint-chat logs "
           "(*.nylg, *.tmp).\nぬゆ絵チャットのアニメデータを修正するツール\n"_s
        << QString();
    QTest::newRow("--version without a display")
        << QStringList{u"--version"_s} << false << 0 << u"zeved " ZEVED_VERSION "\n"_s << QString();
    QTest::newRow("unknown option")
        << QStringList{u"--bogus"_s, u"a.nylg"_s} << true << 2 << QString()
        << u"zeved: Unknown option 'bogus'.\nTry 'zeved --help' for more information.\n"_s;
    // From ssh or a script: named and refused, not an abort for want of a display.
    QTest::newRow("unknown option without a display")
        << QStringList{u"--no-such-option"_s} << false << 2 << QString()
        << u"zeved: Unknown option 'no-such-option'.\nTry 'zeved --help' for more information.\n"_s;
    QTest::newRow("Qt options with values, then an unknown one, without a display")
        << QStringList{u"-display"_s, u":99"_s, u"-style=fusion"_s, u"--platform"_s, u"xcb"_s,
                       u"-reverse"_s, u"-bogus"_s, u"a.nylg"_s}
        << false << 2 << QString() << u"zeved: Unknown option 'bogus'.\n"_s;
    // Qt's own options are Qt's: -platform is taken, not refused as unknown.
    QTest::newRow("Qt option with an unknown one")
        << QStringList{u"-platform"_s, platformWithDisplay(), u"-bogus"_s} << true << 2 << QString()
        << u"zeved: Unknown option 'bogus'.\n"_s;
}

void TestCommandLine::theProgramAnswers()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, display);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, err);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(u"DISPLAY"_s);
    environment.remove(u"WAYLAND_DISPLAY"_s);
    // Without a display the X11 platform cannot start: an answer proves no
    // window system was reached.
    environment.insert(u"QT_QPA_PLATFORM"_s, display ? platformWithDisplay() : u"xcb"_s);
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(ZEVED_PROGRAM), arguments);
    QVERIFY(program.waitForFinished(60000));
    // UTF-8 on both systems; Windows ends its lines with CR LF.
    const QString stdOut = QString::fromUtf8(program.readAllStandardOutput()).replace(u"\r\n"_s, u"\n"_s);
    const QString stdErr = QString::fromUtf8(program.readAllStandardError()).replace(u"\r\n"_s, u"\n"_s);
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), status);
    QVERIFY2(out.isEmpty() ? stdOut.isEmpty() : stdOut.startsWith(out), qPrintable(stdOut));
    // Qt may warn about the test machine's session first.
    QVERIFY2(err.isEmpty() ? stdErr.isEmpty() : stdErr.contains(err), qPrintable(stdErr));
}

void TestCommandLine::theProgramHandlesItsFiles_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("boxes");
    QTest::addColumn<QStringList>("repaired");

    QTest::newRow("one other file") << QStringList{u"c.txt"_s}
                                    << QStringList{u"box: zeved: "_s + Unsupported} << QStringList{};
    QTest::newRow("several")
        << QStringList{u"a.nylg"_s, u"c.txt"_s, u"b.tmp"_s}
        << QStringList{u"box: 警告: "_s + question(3).replace(u"\r\n"_s, u" "_s),
                       u"box: zeved: "_s + summary(2)}
        << QStringList{u"a.nylg"_s, u"b.tmp"_s};
}

#ifdef ANSWER_BOXES_PLUGINS
namespace {

// Starts a copy of the program, in a folder of its own that takes its staging
// file, with real boxes that a helper plugin prints and answers as a user
// would: Yes to the confirmation, OK to anything else, which also ends the
// program. `command` is a shell command line run in `folder`; "$0" is the
// program. Returns what the plugin printed, a box a line.
QStringList runProgram(const StartFixture &f, const QString &folder, const QString &command)
{
    const QString program = QDir(f.programFolder.path()).filePath(u"zeved"_s);
    if (!QFile::exists(program) && !QFile::copy(QStringLiteral(ZEVED_PROGRAM), program))
        qFatal("cannot copy the program");

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    environment.insert(u"QT_PLUGIN_PATH"_s, QStringLiteral(ANSWER_BOXES_PLUGINS));
    environment.insert(u"QT_QPA_GENERIC_PLUGINS"_s, u"zevedanswerboxes"_s);
    QProcess run;
    run.setProcessEnvironment(environment);
    run.setWorkingDirectory(folder);
    run.start(u"/bin/sh"_s, {u"-c"_s, command, program});
    if (!run.waitForFinished(120000) || run.exitStatus() != QProcess::NormalExit || run.exitCode() != 0)
        return {u"the program failed: "_s + QString::fromLocal8Bit(run.readAllStandardError())};
    return QString::fromUtf8(run.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
}

// By the bytes of the name, which QFile would take as UTF-8.
bool writeRaw(const QByteArray &path, const QByteArray &bytes)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool written = fd >= 0 && ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    return fd >= 0 && ::close(fd) == 0 && written;
}

QByteArray readRaw(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    QByteArray bytes;
    char chunk[4096];
    ssize_t got = 0;
    while (fd >= 0 && (got = ::read(fd, chunk, sizeof chunk)) > 0)
        bytes.append(chunk, got);
    if (fd >= 0)
        ::close(fd);
    return bytes;
}

QString shellQuoted(const QString &argument)
{
    return u'\'' + QString(argument).replace(u"'"_s, u"'\\''"_s) + u'\'';
}

} // namespace
#endif

// The whole program, real boxes included, started as a file manager starts it.
// A helper plugin prints each box and answers it as a user would: Yes to the
// confirmation, OK to anything else, which also ends the program.
void TestCommandLine::theProgramHandlesItsFiles()
{
#ifndef ANSWER_BOXES_PLUGINS
    QSKIP("the box-answering helper is built on Linux only");
#else
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, boxes);
    QFETCH(QStringList, repaired);

    StartFixture f;
    QString command = u"exec \"$0\""_s;
    for (const QString &argument : arguments)
        command += u' ' + shellQuoted(argument);
    QCOMPARE(runProgram(f, f.logs.path(), command), boxes);
    const QByteArray block = headerBlock(900, 1200, 6000, 1);
    for (const QString &name : {u"a.nylg"_s, u"b.tmp"_s, u"c.txt"_s}) {
        const QByteArray body = name.toUtf8();
        QCOMPARE(f.read(name), repaired.contains(name) ? block + body : body);
    }
    if (!repaired.isEmpty())
        QCOMPARE(WindowFixture::read(QDir(f.programFolder.path()).filePath(u"Temp.txt"_s)), block);
#endif
}

// Names on Linux are bytes: logs in a folder named in Shift-JIS, one of them
// named so too, as an archive from a Japanese Windows unpacks them, given by
// relative names from that folder, are the files repaired.
void TestCommandLine::theProgramTakesNamesAsBytes()
{
#ifndef ANSWER_BOXES_PLUGINS
    QSKIP("names are bytes on Linux only");
#else
    StartFixture f;
    const QByteArray folder = QFile::encodeName(f.logs.path()) + "/\x83\x8d\x83\x4f"; // ログ
    const QByteArray logs[] = {folder + "/\x82\xa0.nylg", folder + "/b.tmp"}; // あ.nylg
    QCOMPARE(::mkdir(folder.constData(), 0700), 0);
    // QTemporaryDir cannot remove what it cannot name.
    const auto removeByBytes = qScopeGuard([&] {
        for (const QByteArray &log : logs)
            ::unlink(log.constData());
        ::rmdir(folder.constData());
    });
    for (const QByteArray &log : logs)
        QVERIFY(writeRaw(log, "log"));

    const QStringList boxes = runProgram(f, f.logs.path(),
                                         u"cd \"$(printf '\\203\\215\\203O')\" && "
                                         "exec \"$0\" \"$(printf '\\202\\240.nylg')\" b.tmp"_s);
    QCOMPARE(boxes, (QStringList{u"box: 警告: "_s + question(2).replace(u"\r\n"_s, u" "_s),
                                 u"box: zeved: "_s + summary(2)}));
    for (const QByteArray &log : logs)
        QCOMPARE(readRaw(log), headerBlock(900, 1200, 6000, 1) + "log");
#endif
}

QTEST_MAIN(TestCommandLine)
#include "tst_commandline.moc"
