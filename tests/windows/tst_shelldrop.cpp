// Files dropped from Explorer: WM_DROPFILES sent to the real window with a drop
// handle built here as the shell builds it (a DROPFILES header followed by wide
// paths), through the real Windows platform.

#include "LogExtensions.h"
#include "RecordingDialogs.h"
#include "TForm1.h"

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

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

const QByteArray Block = "layer_count=2\r\nlayer_max=2\r\nlayer_last=2\r\nimage_width=900\r\n"
                         "image_height=1200\r\ncount_lines=6000\r\nquality=1\r\n";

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
    QString logPath(const QString &name) const { return QDir(m_logs->path()).filePath(name); }

    std::unique_ptr<RecordingDialogs> m_dialogs;
    std::unique_ptr<QTemporaryDir> m_programFolder;
    std::unique_ptr<QTemporaryDir> m_logs;
    std::unique_ptr<TForm1> m_form;
};

void TestShellDrop::init()
{
    m_dialogs = std::make_unique<RecordingDialogs>();
    m_programFolder = std::make_unique<QTemporaryDir>();
    m_logs = std::make_unique<QTemporaryDir>();
    m_form = std::make_unique<TForm1>(*m_dialogs, m_programFolder->path());
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
}

void TestShellDrop::cleanup()
{
    m_form.reset();
    m_logs.reset();
    m_programFolder.reset();
    m_dialogs.reset();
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
    const QString path = QDir::toNativeSeparators(logPath(u"選んだ.nylg"_s));
    QVERIFY(writeFile(path, "log"));

    QVERIFY(dropOnWindow(m_form.get(), {path}));

    QCOMPARE(m_form->CurrentFile, path);
    // The label shows the path as the shell gave it: drive letter, backslashes.
    QCOMPARE(m_form->lblFile->text(), path);
    QVERIFY(m_dialogs->calls.isEmpty());
    QCOMPARE(readFile(path), QByteArray("log"));
}

void TestShellDrop::oneOtherFileIsRefused()
{
    m_form->CurrentFile = u"C:\\earlier.nylg"_s;
    QVERIFY(dropOnWindow(m_form.get(), {logPath(u"notes.txt"_s)}));

    QCOMPARE(m_dialogs->calls, (QList<Call>{RecordingDialogs::beep(Beep::Default),
                                            RecordingDialogs::message(u"非対応ファイルです"_s)}));
    QCOMPARE(m_form->CurrentFile, u"C:\\earlier.nylg"_s);
}

void TestShellDrop::batchOfThreeRepairsTheLogsAmongThem()
{
    const QString a = logPath(u"a.nylg"_s);
    const QString b = logPath(u"b.tmp"_s);
    const QString c = logPath(u"c.txt"_s);
    for (const QString &path : {a, b, c})
        QVERIFY(writeFile(path, "x"));

    QVERIFY(dropOnWindow(m_form.get(), {a, b, c}));

    QCOMPARE(m_dialogs->calls,
             (QList<Call>{RecordingDialogs::confirm(
                              u"3個のファイルを修正します。よろしいですか？\r\n(nylg/tmp以外のファイルは無視されます）"_s),
                          RecordingDialogs::beep(Beep::Information),
                          RecordingDialogs::message(u"2個のnylg・tmpファイルを修正しました"_s)}));
    QCOMPARE(readFile(a), Block + "x");
    QCOMPARE(readFile(b), Block + "x");
    QCOMPARE(readFile(c), QByteArray("x"));
    QVERIFY(m_form->CurrentFile.isEmpty());
}

void TestShellDrop::failingBatchStillGivesTheHandleBack()
{
    const QString folder = logPath(u"folder.nylg"_s);
    QVERIFY(QDir().mkpath(folder));
    const QString after = logPath(u"after.nylg"_s);
    QVERIFY(writeFile(after, "x"));

    QVERIFY(dropOnWindow(m_form.get(), {folder, after}));

    QCOMPARE(m_dialogs->calls.size(), 2);
    QCOMPARE(m_dialogs->calls.last().kind, RecordingDialogs::Kind::Error);
    QCOMPARE(readFile(after), QByteArray("x"));
}

void TestShellDrop::windowIsNoOleDropTarget()
{
    // Were the window also an OLE drop target, Explorer would deliver each drop
    // through it instead and WM_DROPFILES would never come.
    QVERIFY(!m_form->acceptDrops());
    const auto style = GetWindowLongPtrW(reinterpret_cast<HWND>(m_form->winId()), GWL_EXSTYLE);
    QVERIFY(style & WS_EX_ACCEPTFILES);
}

QTEST_MAIN(TestShellDrop)
#include "tst_shelldrop.moc"
