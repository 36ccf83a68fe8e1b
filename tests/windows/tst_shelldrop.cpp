// Files dropped from Explorer: WM_DROPFILES sent to the real window with a drop
// handle built here as the shell builds it (a DROPFILES header followed by wide
// paths), through the real Windows platform.

#include "LogExtensions.h"
#include "WindowFixture.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

#include <windows.h>
#include <shlobj.h>

using namespace Qt::StringLiterals;
using Call = RecordingDialogs::Call;

namespace {

HGLOBAL makeShellDrop(const QStringList &paths)
{
    std::wstring list;
    for (const QString &path : paths) {
        list += QDir::toNativeSeparators(path).toStdWString();
        list.push_back(L'\0');
    }
    list.push_back(L'\0');
    const SIZE_T bytes = sizeof(DROPFILES) + list.size() * sizeof(wchar_t);
    HGLOBAL memory = GlobalAlloc(GHND, bytes);
    auto *header = static_cast<DROPFILES *>(GlobalLock(memory));
    header->pFiles = sizeof(DROPFILES);
    header->fWide = TRUE;
    memcpy(reinterpret_cast<char *>(header) + sizeof(DROPFILES), list.data(),
           list.size() * sizeof(wchar_t));
    GlobalUnlock(memory);
    return memory;
}

// Sends the drop the way the shell posts it and reports whether the window
// gave the handle back (DragFinish frees it).
bool dropOnWindow(QWidget *window, const QStringList &paths)
{
    HGLOBAL drop = makeShellDrop(paths);
    SendMessageW(reinterpret_cast<HWND>(window->winId()), WM_DROPFILES,
                 reinterpret_cast<WPARAM>(drop), 0);
    return GlobalFlags(drop) == GMEM_INVALID_HANDLE;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

const QByteArray Block = headerBlock(900, 1200, 6000, 1);

} // namespace

class TestShellDrop : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void extensionRuleOnWindowsPaths_data();
    void extensionRuleOnWindowsPaths();
    void oneAcceptedFileIsSelected();
    void oneOtherFileIsRefused();
    void batchOfThreeRepairsTheLogsAmongThem();
    void failingBatchStillGivesTheHandleBack();
    void windowIsNoOleDropTarget();

private:
    std::unique_ptr<WindowFixture> m_f;
};

void TestShellDrop::init()
{
    m_f = std::make_unique<WindowFixture>();
    QVERIFY(QTest::qWaitForWindowExposed(m_f->form.get()));
}

void TestShellDrop::cleanup()
{
    m_f.reset();
}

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
    const QString path = QDir::toNativeSeparators(m_f->logPath(u"選んだ.nylg"_s));
    QVERIFY(writeFile(path, "log"));

    QVERIFY(dropOnWindow(m_f->form.get(), {path}));

    QCOMPARE(m_f->form->CurrentFile, path);
    // The label shows the path as the shell gave it: drive letter, backslashes.
    QCOMPARE(m_f->form->lblFile->text(), path);
    QVERIFY(m_f->dialogs.calls.isEmpty());
    QCOMPARE(WindowFixture::read(path), QByteArray("log"));
}

void TestShellDrop::oneOtherFileIsRefused()
{
    m_f->form->CurrentFile = u"C:\\earlier.nylg"_s;
    QVERIFY(dropOnWindow(m_f->form.get(), {m_f->logPath(u"notes.txt"_s)}));

    QCOMPARE(m_f->dialogs.calls, (QList<Call>{RecordingDialogs::beep(Beep::Default),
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

    QCOMPARE(m_f->dialogs.calls,
             (QList<Call>{RecordingDialogs::confirm(
                              u"3個のファイルを修正します。よろしいですか？\r\n(nylg/tmp以外のファイルは無視されます）"_s),
                          RecordingDialogs::beep(Beep::Information),
                          RecordingDialogs::message(u"2個のnylg・tmpファイルを修正しました"_s)}));
    QCOMPARE(WindowFixture::read(a), Block + "x");
    QCOMPARE(WindowFixture::read(b), Block + "x");
    QCOMPARE(WindowFixture::read(c), QByteArray("x"));
    QVERIFY(m_f->form->CurrentFile.isEmpty());
}

void TestShellDrop::failingBatchStillGivesTheHandleBack()
{
    const QString folder = m_f->logPath(u"folder.nylg"_s);
    QVERIFY(QDir().mkpath(folder));
    const QString after = m_f->logPath(u"after.nylg"_s);
    QVERIFY(writeFile(after, "x"));

    QVERIFY(dropOnWindow(m_f->form.get(), {folder, after}));

    QCOMPARE(m_f->dialogs.calls.size(), 2);
    QCOMPARE(m_f->dialogs.calls.last().kind, RecordingDialogs::Kind::Error);
    QCOMPARE(WindowFixture::read(after), QByteArray("x"));
}

void TestShellDrop::windowIsNoOleDropTarget()
{
    // Were the window also an OLE drop target, Explorer would deliver each drop
    // through it instead and WM_DROPFILES would never come.
    QVERIFY(!m_f->form->acceptDrops());
    const auto style = GetWindowLongPtrW(reinterpret_cast<HWND>(m_f->form->winId()), GWL_EXSTYLE);
    QVERIFY(style & WS_EX_ACCEPTFILES);
}

QTEST_MAIN(TestShellDrop)
#include "tst_shelldrop.moc"
