// Files dropped from Explorer: WM_DROPFILES sent to the real window with a drop
// handle built here as the shell builds it, through the real Windows platform;
// and the state of the window that decides whether Explorer sends it at all.
// The handling of ordinary drops is driven through this same message by the
// drop cases of the window's own suite.

#include "LogExtensions.h"
#include "ProgressWindow.h"
#include "ShellDrop.h"
#include "WindowFixture.h"

#include <QMessageBox>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProgressDialog>
#include <QTemporaryDir>
#include <QTest>

#include <ole2.h>
#include <windows.h>

using namespace Qt::StringLiterals;
using Call = RecordingDialogs::Call;

namespace {

// Opening with WriteOnly empties an existing file, and a folder that is not there gives false. The
// result is true when write() took the whole array.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    // The local object closes the file on return, so the bytes are flushed before a test drops the
    // path on the window.
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The bytes expected at the front of a repaired log. The batch tests compare a file with Block
// followed by its old content, so a log written as "x" must read back as Block + "x".
const QByteArray Block = headerBlock(900, 1200, 6000, 1);

// A drop target that takes nothing; it only asks whether the window has one.
class ProbeDropTarget : public IDropTarget
{
public:
    // Follows the COM rules: a pointer handed out carries a reference of its own, and an unknown
    // interface sets the caller's pointer to null before E_NOINTERFACE is returned.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **object) override
    {
        if (iid == IID_IUnknown || iid == IID_IDropTarget) {
            *object = static_cast<IDropTarget *>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_references; }
    // Counts down without deleting at 0, because the probe is a local variable of
    // hasOleDropTarget() and ends with that call.
    ULONG STDMETHODCALLTYPE Release() override { return --m_references; }
    HRESULT STDMETHODCALLTYPE DragEnter(IDataObject *, DWORD, POINTL, DWORD *effect) override
    {
        *effect = DROPEFFECT_NONE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DragOver(DWORD, POINTL, DWORD *effect) override
    {
        *effect = DROPEFFECT_NONE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DragLeave() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Drop(IDataObject *, DWORD, POINTL, DWORD *effect) override
    {
        *effect = DROPEFFECT_NONE;
        return S_OK;
    }

private:
    // Starts at 1 for the local variable itself; what OLE takes and gives back is counted on top.
    ULONG m_references = 1;
};

// Whether the shell would hand a drop on this window to an OLE drop target
// instead of posting WM_DROPFILES: registering a probe fails only where a
// target is registered already. The probe is taken away again.
bool hasOleDropTarget(QWidget *window)
{
    // winId() creates the native window if there is none yet. The handle is fetched on every call
    // because a change of window flags can give the widget a new one.
    const auto hwnd = reinterpret_cast<HWND>(window->winId());
    ProbeDropTarget probe;
    const HRESULT registered = RegisterDragDrop(hwnd, &probe);
    if (registered == S_OK) {
        // OLE holds a reference to the probe once it is registered. Revoking gives it back before
        // the local object ends, and leaves the window without a target, as it was found.
        RevokeDragDrop(hwnd);
        return false;
    }
    // Any other error, such as OLE not being initialised on this thread, says nothing about a
    // target. Ending the run keeps it from being taken for either answer.
    if (registered != DRAGDROP_E_ALREADYREGISTERED)
        qFatal("RegisterDragDrop failed with 0x%08lx", static_cast<unsigned long>(registered));
    return true;
}

bool acceptsShellDrops(QWidget *window)
{
    // DragAcceptFiles() sets WS_EX_ACCEPTFILES in the extended style. The style belongs to the
    // native window, so a window that Qt creates anew has to be given it again.
    const auto style = GetWindowLongPtrW(reinterpret_cast<HWND>(window->winId()), GWL_EXSTYLE);
    return (style & WS_EX_ACCEPTFILES) != 0;
}

} // namespace

// Each test gets a window, log folder and recorder of dialogs from a fresh WindowFixture. A drop
// goes in through dropOnWindow() or sendShellDrop(), and the test then compares the recorded
// dialog calls, CurrentFile and the bytes of the files.
class TestShellDrop : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    // Qt Test pairs a slot with the one of the same name ending in _data, and runs it once for
    // each row filled in there.
    void extensionRuleOnWindowsPaths_data();
    void extensionRuleOnWindowsPaths();
    void oneAcceptedFileIsSelected();
    void oneOtherFileIsRefused();
    void batchOfThreeRepairsTheLogsAmongThem();
    void failingBatchStillGivesTheHandleBack();
    void windowIsNoOleDropTarget_data();
    void windowIsNoOleDropTarget();
    void dropMessagesAreAdmittedFromOrdinaryProcesses();
    void dropWhileTheWindowTakesNoInput_data();
    void dropWhileTheWindowTakesNoInput();
    void dropDuringTheHandlingOfAnotherIsIgnored();
    void dropsNoShellMakes_data();
    void dropsNoShellMakes();

private:
    // Lives from init() to cleanup(), so no recorded call or selected file carries over from one
    // row to the next.
    std::unique_ptr<WindowFixture> m_f;
};

// Runs before each test function and each of its rows. If the window is not exposed in time, the
// check fails and Qt Test leaves out the test body.
void TestShellDrop::init()
{
    m_f = std::make_unique<WindowFixture>();
    QVERIFY(QTest::qWaitForWindowExposed(m_f->form.get()));
}

void TestShellDrop::cleanup()
{
    m_f.reset();
}

// The extension starts at the last dot, provided no separator follows it. In "D:\x.nylg\name" the
// last dot lies before the last backslash, so the extension is empty and the path is refused.
void TestShellDrop::extensionRuleOnWindowsPaths_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("extension");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("drive letter and backslashes") << u"C:\\ログ\\a.nylg"_s << u".nylg"_s << true;
    QTest::newRow("forward slashes") << u"C:/logs/b.tmp"_s << u".tmp"_s << true;
    QTest::newRow("dot only in a folder name") << u"D:\\x.nylg\\name"_s << QString() << false;
    QTest::newRow("drive-relative name") << u"C:a.tmp"_s << u".tmp"_s << true;
    QTest::newRow("dot only in the drive's folder") << u"C:.nylg\\log"_s << QString() << false;
    // The extension comes back as it is written, and the comparison with the accepted ones heeds
    // case.
    QTest::newRow("capitals") << u"C:\\logs\\A.NYLG"_s << u".NYLG"_s << false;
    QTest::newRow("UNC path") << u"\\\\server\\share\\c.nylg"_s << u".nylg"_s << true;
}

void TestShellDrop::extensionRuleOnWindowsPaths()
{
    QFETCH(QString, path);
    QFETCH(QString, extension);
    QFETCH(bool, accepted);
    QCOMPARE(ExtractFileExt(path), extension);
    QCOMPARE(isAcceptedLog(path), accepted);
}

void TestShellDrop::oneAcceptedFileIsSelected()
{
    // Native separators are needed because CurrentFile and the label are compared with this string
    // character for character.
    const QString path = QDir::toNativeSeparators(m_f->logPath(u"選んだ.nylg"_s));
    QVERIFY(writeFile(path, "log"));

    QVERIFY(dropOnWindow(m_f->form.get(), {path}));

    QCOMPARE(m_f->form->CurrentFile, path);
    // The label shows the path as the shell gave it: drive letter, backslashes.
    QCOMPARE(m_f->form->lblFile->text(), path);
    // A single log is selected without a question or a sound, and its bytes stay as they were.
    QVERIFY(m_f->dialogs.calls.isEmpty());
    QCOMPARE(WindowFixture::read(path), QByteArray("log"));
}

void TestShellDrop::oneOtherFileIsRefused()
{
    // Set beforehand so that a refusal which cleared or replaced the selection would show.
    m_f->form->CurrentFile = u"C:\\earlier.nylg"_s;
    QVERIFY(dropOnWindow(m_f->form.get(), {m_f->logPath(u"notes.txt"_s)}));

    QCOMPARE(m_f->dialogs.calls, (QList<Call>{RecordingDialogs::beep(zeved::Beep::Default),
                                            RecordingDialogs::message(u"非対応ファイルです"_s)}));
    QCOMPARE(m_f->form->CurrentFile, u"C:\\earlier.nylg"_s);
}

void TestShellDrop::batchOfThreeRepairsTheLogsAmongThem()
{
    const QString a = m_f->logPath(u"a.nylg"_s);
    const QString b = m_f->logPath(u"b.tmp"_s);
    const QString c = m_f->logPath(u"c.txt"_s);
    for (const QString &path : {a, b, c})
        QVERIFY(writeFile(path, "x"));

    QVERIFY(dropOnWindow(m_f->form.get(), {a, b, c}));

    // The question counts all the dropped files, 3, while the closing message counts the repaired
    // ones, 2, since c.txt is passed over.
    QCOMPARE(m_f->dialogs.calls,
             (QList<Call>{RecordingDialogs::confirm(
                              u"3個のファイルを修正します。よろしいですか？\r\n(nylg/tmp以外のファイルは無視されます）"_s),
                          RecordingDialogs::beep(zeved::Beep::Information),
                          RecordingDialogs::message(u"2個のnylg・tmpファイルを修正しました"_s)}));
    QCOMPARE(WindowFixture::read(a), Block + "x");
    QCOMPARE(WindowFixture::read(b), Block + "x");
    QCOMPARE(WindowFixture::read(c), QByteArray("x"));
    // A batch repairs its logs without selecting one of them.
    QVERIFY(m_f->form->CurrentFile.isEmpty());
}

void TestShellDrop::failingBatchStillGivesTheHandleBack()
{
    // A folder with a log's name passes the extension rule but cannot be repaired as a file, which
    // makes the first item of the batch fail.
    const QString folder = m_f->logPath(u"folder.nylg"_s);
    QVERIFY(QDir().mkpath(folder));
    const QString after = m_f->logPath(u"after.nylg"_s);
    QVERIFY(writeFile(after, "x"));

    QVERIFY(dropOnWindow(m_f->form.get(), {folder, after}));

    QCOMPARE(m_f->dialogs.calls.size(), 2);
    QCOMPARE(m_f->dialogs.calls.last().kind, RecordingDialogs::Kind::Error);
    // The log behind the failing item keeps its bytes: the batch ends at the first error.
    QCOMPARE(WindowFixture::read(after), QByteArray("x"));
}

void TestShellDrop::windowIsNoOleDropTarget_data()
{
    QTest::addColumn<int>("change");
    QTest::newRow("as shown") << 0;
    QTest::newRow("after its flags change") << 1;
    QTest::newRow("after it becomes a tool window and back") << 2;
    QTest::newRow("after being hidden and shown") << 3;
}

void TestShellDrop::windowIsNoOleDropTarget()
{
    QFETCH(int, change);
    TForm1 &form = *m_f->form;
    // Were the window an OLE drop target, Explorer would hand each drop to it
    // and WM_DROPFILES would never come.
    switch (change) {
    case 1:
        // setWindowFlags() hides the widget, so the show() after the switch is needed before the
        // window can be exposed again.
        form.setWindowFlags(form.windowFlags() | Qt::WindowStaysOnTopHint);
        break;
    case 2:
        // The window type is a group of bits. It has to be cleared through the mask before another
        // type is put in, or the old bits would mix with the new.
        form.setWindowFlags((form.windowFlags() & ~Qt::WindowType_Mask) | Qt::Tool);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QVERIFY(!hasOleDropTarget(&form));
        form.setWindowFlags((form.windowFlags() & ~Qt::WindowType_Mask) | Qt::Window);
        break;
    case 3:
        form.hide();
        break;
    default:
        break;
    }
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));

    // A widget that accepts Qt's own drops would need an OLE target, so this must stay off for the
    // checks below to hold.
    QVERIFY(!form.acceptDrops());
    QVERIFY(!hasOleDropTarget(&form));
    QVERIFY(acceptsShellDrops(&form));
    // And the drop that follows is the window's.
    const QString path = m_f->writeLog(u"after.nylg"_s, "x");
    QVERIFY(dropOnWindow(&form, {path}));
    QCOMPARE(form.CurrentFile, QDir::toNativeSeparators(path));
}

void TestShellDrop::dropMessagesAreAdmittedFromOrdinaryProcesses()
{
    // Asked again, a system that keeps message filters says that the window
    // admits each message already; one that does not (Wine) leaves the
    // answer unset.
    const auto hwnd = reinterpret_cast<HWND>(m_f->form->winId());
    // Lies outside the MSGFLTINFO values, so finding it after the call means the system wrote no
    // answer.
    constexpr DWORD Unset = 0xFFFF;
    for (const UINT message : {UINT(WM_DROPFILES), UINT(WM_COPYDATA), UINT(0x0049)}) {
        // The call requires the structure's size in the first member; ExtStatus starts as the
        // marker.
        CHANGEFILTERSTRUCT status{sizeof(CHANGEFILTERSTRUCT), Unset};
        QVERIFY(ChangeWindowMessageFilterEx(hwnd, message, MSGFLT_ALLOW, &status));
        if (status.ExtStatus == Unset)
            QSKIP("this system does not report a window's message filter");
        // Had the window not admitted the message before, this call would admit it now and report
        // MSGFLTINFO_NONE, so the comparison would fail.
        QCOMPARE(status.ExtStatus, DWORD(MSGFLTINFO_ALREADYALLOWED_FORWND));
    }
}

void TestShellDrop::dropWhileTheWindowTakesNoInput_data()
{
    QTest::addColumn<QString>("blocker");
    QTest::newRow("a message box") << u"box"_s;
    QTest::newRow("the progress window") << u"progress"_s;
}

void TestShellDrop::dropWhileTheWindowTakesNoInput()
{
    QFETCH(QString, blocker);
    TForm1 &form = *m_f->form;
    const QString earlier = m_f->writeLog(u"earlier.nylg"_s, "e");
    // Selects a file first, so that the ignored drops below have a selection they could wrongly
    // change.
    QVERIFY(dropOnWindow(&form, {earlier}));
    const QString log = m_f->writeLog(u"a.nylg"_s, "a");
    const QString other = m_f->writeLog(u"b.nylg"_s, "b");

    {
        // Both are declared inside the inner block, so its end closes the blocker. That also
        // destroys it before the form that is its parent.
        std::unique_ptr<QMessageBox> box;
        std::unique_ptr<ProgressWindow> progress;
        if (blocker == u"box"_s) {
            box = std::make_unique<QMessageBox>(QMessageBox::Information, u"zeved"_s, u"修正しました"_s,
                                                QMessageBox::Ok, &form);
            // Modality has to be set before show() to take effect. show() returns at once, where
            // exec() would hold the test in its own event loop.
            box->setWindowModality(Qt::ApplicationModal);
            box->show();
        } else {
            progress = std::make_unique<ProgressWindow>(
                &form, [](qint64, qint64) { return u"…"_s; }, 10, std::chrono::milliseconds(0));
            progress->setProgress(1);
            // Checked without waiting: the progress window must be up as soon as setProgress(1)
            // returns.
            QVERIFY(qobject_cast<QProgressDialog *>(QApplication::activeModalWidget()));
        }
        QTRY_VERIFY(QApplication::activeModalWidget() != nullptr);

        // Nothing happens, and the shell still gets its handle back.
        QVERIFY(dropOnWindow(&form, {log}));
        // One log would change the selection and two would ask for confirmation, so the two drops
        // cover both ways of handling.
        QVERIFY(dropOnWindow(&form, {log, other}));
        QVERIFY(m_f->dialogs.calls.isEmpty());
        QCOMPARE(form.CurrentFile, QDir::toNativeSeparators(earlier));
    }
    QTRY_VERIFY(QApplication::activeModalWidget() == nullptr);

    // Once it is closed, the next drop is the window's again.
    QVERIFY(dropOnWindow(&form, {log}));
    QCOMPARE(form.CurrentFile, QDir::toNativeSeparators(log));
    QCOMPARE(WindowFixture::read(log), QByteArray("a"));
    QCOMPARE(WindowFixture::read(other), QByteArray("b"));
}

void TestShellDrop::dropDuringTheHandlingOfAnotherIsIgnored()
{
    // A real confirmation runs an event loop of its own, in which the shell's
    // next drop would be dispatched to the window.
    const QString a = m_f->writeLog(u"a.nylg"_s, "a");
    const QString b = m_f->writeLog(u"b.tmp"_s, "b");
    const QString c = m_f->writeLog(u"c.nylg"_s, "c");
    bool secondGivenBack = false;
    // Runs while the window is still inside the first drop, at the point where it asks for
    // confirmation. The flag keeps a further confirmation from sending the second drop again once
    // it has succeeded.
    m_f->dialogs.onCall = [&](const Call &call) {
        if (call.kind == RecordingDialogs::Kind::Confirm && !secondGivenBack)
            secondGivenBack = dropOnWindowNow(m_f->form.get(), {c});
    };

    QVERIFY(dropOnWindow(m_f->form.get(), {a, b}));

    QVERIFY(secondGivenBack);
    // These calls belong to the first drop alone.
    QCOMPARE(m_f->dialogs.calls,
             (QList<Call>{RecordingDialogs::confirm(
                              u"2個のファイルを修正します。よろしいですか？\r\n(nylg/tmp以外のファイルは無視されます）"_s),
                          RecordingDialogs::beep(zeved::Beep::Information),
                          RecordingDialogs::message(u"2個のnylg・tmpファイルを修正しました"_s)}));
    QCOMPARE(WindowFixture::read(c), QByteArray("c"));
    // Handled on its own, the second drop would have selected c.nylg.
    QVERIFY(m_f->form->CurrentFile.isEmpty());
}

void TestShellDrop::dropsNoShellMakes_data()
{
    QTest::addColumn<int>("items");
    QTest::addColumn<QList<Call>>("calls");

    QTest::newRow("no file at all") << 0 << QList<Call>{};
    // Longer than any path Windows can name: no file, so no log.
    QTest::newRow("one path longer than 32,767 characters")
        << 1 << QList<Call>{RecordingDialogs::beep(zeved::Beep::Default), RecordingDialogs::message(u"非対応ファイルです"_s)};
    // The question counts both names, 2, and the closing message the one log that was repaired.
    QTest::newRow("that path and a log")
        << 2
        << QList<Call>{RecordingDialogs::confirm(
                           u"2個のファイルを修正します。よろしいですか？\r\n(nylg/tmp以外のファイルは無視されます）"_s),
                       RecordingDialogs::beep(zeved::Beep::Information),
                       RecordingDialogs::message(u"1個のnylg・tmpファイルを修正しました"_s)};
}

void TestShellDrop::dropsNoShellMakes()
{
    QFETCH(int, items);
    QFETCH(QList<Call>, calls);
    const QString log = m_f->writeLog(u"a.nylg"_s, "a");
    std::wstring list;
    // The tests are cumulative: 2 items means the long path and then the log. The long path has 3
    // + 40,000 + 5 = 40,008 characters, and each name carries its own terminating null.
    if (items >= 1)
        list += L"C:\\" + std::wstring(40000, L'x') + L".nylg" + L'\0';
    if (items >= 2)
        list += QDir::toNativeSeparators(log).toStdWString() + L'\0';

    HGLOBAL drop = makeShellDrop(list);
    // The index 0xFFFFFFFF asks for the number of names instead of a name, so no buffer is passed.
    const UINT counted = DragQueryFileW(static_cast<HDROP>(drop), 0xFFFFFFFF, nullptr, 0);
    if (counted != UINT(items)) {
        // On this path the handle is not sent to the window, so the test frees it itself.
        GlobalFree(drop);
        // Wine reads past the end of a list that holds no name.
        QSKIP(qPrintable(u"this system's DragQueryFileW counts %1 files in this list, Windows counts %2"_s.arg(counted).arg(items)));
    }
    QVERIFY(sendShellDrop(m_f->form.get(), drop));

    QCOMPARE(m_f->dialogs.calls, calls);
    // The log is in the list from 2 items on; in the other rows it must stay untouched.
    QCOMPARE(WindowFixture::read(log), items >= 2 ? Block + "a" : QByteArray("a"));
    // The window goes on taking drops.
    QVERIFY(dropOnWindow(m_f->form.get(), {log}));
    QCOMPARE(m_f->form->CurrentFile, QDir::toNativeSeparators(log));
}

QTEST_MAIN(TestShellDrop)
#include "tst_shelldrop.moc"
