// The Windows program started as Explorer or a Command Prompt starts it: file
// names on its command line in every script Windows has, and the answers of
// --help with no console to write to. Its real boxes are answered the way a
// user answers them, with the keyboard.

#include "WindowFixture.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <string>

#include <windows.h>

using namespace Qt::StringLiterals;

namespace {

// Compared whole with the window's title, so a change of the program's caption must be made here
// too.
const QString MainCaption = u"ぬゆ絵チャットのアニメデータを修正するツール"_s;

// Carries the question into the EnumWindows callback and the answer back out, since a captureless
// lambda can only reach them through its LPARAM.
struct WindowSearch
{
    DWORD processId;
    std::wstring caption;
    HWND found = nullptr;
};

// A shown top-level window of the process with this caption, or none.
HWND findWindow(DWORD processId, const QString &caption)
{
    WindowSearch search{processId, caption.toStdWString()};
    // EnumWindows returns only after its last callback, so a pointer to the local search is valid
    // throughout.
    EnumWindows(
        [](HWND hwnd, LPARAM parameter) -> BOOL {
            auto *search = reinterpret_cast<WindowSearch *>(parameter);
            DWORD owner = 0;
            GetWindowThreadProcessId(hwnd, &owner);
            if (owner != search->processId || !IsWindowVisible(hwnd))
                return TRUE;
            // A caption longer than 511 characters would arrive cut off and never match.
            wchar_t text[512] = {};
            GetWindowTextW(hwnd, text, int(std::size(text)));
            if (search->caption != text)
                return TRUE;
            search->found = hwnd;
            // FALSE ends the enumeration, so the first match is the one returned.
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Looks again and again for up to 60 seconds, as the box appears some time after the start; null
// when the time runs out.
HWND waitForWindow(const QProcess &program, const QString &caption)
{
    HWND found = nullptr;
    if (!QTest::qWaitFor([&] { return (found = findWindow(DWORD(program.processId()), caption)) != nullptr; },
                         60000)) {
        return nullptr;
    }
    return found;
}

void pressReturn(HWND window)
{
    // The lParam is what a real Return key gives: repeat count 1 and scan code 0x1C. The release
    // also sets the two top bits, for a key that was down and is now let go.
    PostMessageW(window, WM_KEYDOWN, VK_RETURN, 0x001C0001);
    PostMessageW(window, WM_KEYUP, VK_RETURN, 0xC01C0001);
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // A short write counts as a failure. The file is closed on return, so the program finds all
    // the bytes.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

class TestWindowsCommandLine : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void filesInAnyScriptAreRepaired();
    void helpWithoutAConsoleEndsAtOnce();
};

void TestWindowsCommandLine::filesInAnyScriptAreRepaired()
{
    QTemporaryDir logs;
    const QString folder = QDir(logs.path()).filePath(u"ログ🗂"_s);
    QVERIFY(QDir().mkpath(folder));
    const QStringList names{u"絵チャット😀.nylg"_s, u"b.tmp"_s, u"c.txt"_s};
    // Each file holds its own name, so the comparisons at the end also show that no contents were
    // swapped.
    for (const QString &name : names)
        QVERIFY(writeFile(QDir(folder).filePath(name), name.toUtf8()));

    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Overrides a platform inherited from the test run: without real windows EnumWindows would
    // find nothing.
    environment.insert(u"QT_QPA_PLATFORM"_s, u"windows"_s);
    program.setProcessEnvironment(environment);
    // Relative names, from the folder they lie in, and one full path.
    program.setWorkingDirectory(folder);
    program.start(QStringLiteral(ZEVED_PROGRAM),
                  {names[0], u"b.tmp"_s, QDir::toNativeSeparators(QDir(folder).filePath(u"c.txt"_s))});
    QVERIFY(program.waitForStarted());
    // A failed QVERIFY returns from the test at once, and this then ends the program before the
    // folder it works in is removed.
    const auto stop = qScopeGuard([&] {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished();
        }
    });

    HWND confirmation = waitForWindow(program, u"警告"_s);
    QVERIFY2(confirmation, "no confirmation of the three files");
    pressReturn(confirmation);
    HWND summary = waitForWindow(program, u"zeved"_s);
    QVERIFY2(summary, "no summary after the confirmation");
    pressReturn(summary);
    QTRY_VERIFY_WITH_TIMEOUT(!findWindow(DWORD(program.processId()), u"zeved"_s), 30000);
    HWND window = waitForWindow(program, MainCaption);
    QVERIFY(window);
    PostMessageW(window, WM_CLOSE, 0, 0);
    QVERIFY(program.waitForFinished(30000));
    QCOMPARE(program.exitCode(), 0);

    // The first two files must gain this block in front of their old bytes, while c.txt must stay
    // exactly as written.
    const QByteArray block = headerBlock(900, 1200, 6000, 1);
    QCOMPARE(WindowFixture::read(QDir(folder).filePath(names[0])), block + names[0].toUtf8());
    QCOMPARE(WindowFixture::read(QDir(folder).filePath(u"b.tmp"_s)), block + "b.tmp");
    QCOMPARE(WindowFixture::read(QDir(folder).filePath(u"c.txt"_s)), QByteArray("c.txt"));
}

void TestWindowsCommandLine::helpWithoutAConsoleEndsAtOnce()
{
    // As Explorer starts it: no console, no standard handles.
    std::wstring commandLine = L"\"" + QDir::toNativeSeparators(QStringLiteral(ZEVED_PROGRAM)).toStdWString()
        + L"\" --help";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    // CreateProcessW may write to the command line, hence the modifiable buffer.
    QVERIFY(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                           nullptr, &startup, &process));
    const DWORD waited = WaitForSingleObject(process.hProcess, 30000);
    DWORD status = STILL_ACTIVE;
    GetExitCodeProcess(process.hProcess, &status);
    // The exit code was read before this, so a program that hung still reports STILL_ACTIVE. The
    // comparisons come last because a failing one returns and would leave the handles open.
    if (waited != WAIT_OBJECT_0)
        TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    QCOMPARE(waited, DWORD(WAIT_OBJECT_0));
    QCOMPARE(status, DWORD(0));
}

QTEST_MAIN(TestWindowsCommandLine)
#include "tst_windowscommandline.moc"
