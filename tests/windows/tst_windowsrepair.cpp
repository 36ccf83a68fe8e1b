// The repair on Windows' own terms: long paths, the read-only attribute and a
// log that another program holds open without sharing, through OK on the
// real window.

#include "WindowFixture.h"

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <windows.h>

using namespace Qt::StringLiterals;
using Call = RecordingDialogs::Call;

namespace {

// The tests type no numbers into the form, so these four have to match what a freshly made window
// puts into the block.
const QByteArray Block = headerBlock(900, 1200, 6000, 1);

// A short write counts as failure. The file closes on return, so no handle of the test's own is in
// the way of the repair.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Adds no long-path prefix, so it serves only the tests whose logs have short paths.
std::wstring wide(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

} // namespace

class TestWindowsRepair : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void logBeyondTheOldPathLimitIsRepaired();
    void readOnlyLogIsRefusedAndLeftAlone();
    void logHeldOpenWithoutSharingIsLeftAlone();

private:
    QList<Call> pressOk(const QString &path);

    std::unique_ptr<WindowFixture> m_f;
};

void TestWindowsRepair::init()
{
    m_f = std::make_unique<WindowFixture>();
    QVERIFY(QTest::qWaitForWindowExposed(m_f->form.get()));
}

void TestWindowsRepair::cleanup()
{
    m_f.reset();
}

// Returns what the dialogs recorded during this one click: earlier calls are cleared first, and
// the list is read as soon as the click returns. The path goes in with backslashes, the form in
// which the expected messages name it.
QList<Call> TestWindowsRepair::pressOk(const QString &path)
{
    m_f->dialogs.calls.clear();
    m_f->form->CurrentFile = QDir::toNativeSeparators(path);
    QTest::mouseClick(m_f->form->btnPut, Qt::LeftButton);
    return m_f->dialogs.calls;
}

void TestWindowsRepair::logBeyondTheOldPathLimitIsRepaired()
{
    QString folder = m_f->logs.path();
    // Each round adds 24 UTF-16 units, a separator and a name of 23, so the folder ends between
    // 300 and 323 units while every single name stays well under the 255 a name may have. The
    // folder alone is then past MAX_PATH, which is 260.
    while (folder.size() < 300)
        folder += u"/とても長いフォルダの名前_0123456789"_s;
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + u"/a.nylg"_s;
    QVERIFY(path.size() > MAX_PATH);
    QVERIFY(writeFile(path, "old"));

    QCOMPARE(pressOk(path), (QList<Call>{RecordingDialogs::beep(zeved::Beep::Information),
                                         RecordingDialogs::message(u"修正しました"_s)}));
    QCOMPARE(WindowFixture::read(path), Block + "old");
}

void TestWindowsRepair::readOnlyLogIsRefusedAndLeftAlone()
{
    const QString path = QDir(m_f->logs.path()).filePath(u"readonly.nylg"_s);
    QVERIFY(writeFile(path, "old"));
    // Set only after the write, which the attribute would otherwise refuse.
    QVERIFY(SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_READONLY));

    QCOMPARE(pressOk(path),
             QList<Call>{RecordingDialogs::error(
                 u"ファイル %1 を作成できません."_s.arg(QDir::toNativeSeparators(path)))});
    QCOMPARE(WindowFixture::read(path), QByteArray("old"));
    // The repair must not have lifted the attribute to get its way.
    QVERIFY(GetFileAttributesW(wide(path).c_str()) & FILE_ATTRIBUTE_READONLY);
    SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_NORMAL);
    // No temporary file is left beside it.
    QCOMPARE(QDir(m_f->logs.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
             QStringList{u"readonly.nylg"_s});
}

void TestWindowsRepair::logHeldOpenWithoutSharingIsLeftAlone()
{
    const QString path = QDir(m_f->logs.path()).filePath(u"held.nylg"_s);
    QVERIFY(writeFile(path, "old"));
    // A sharing mode of 0 makes any other open for reading or writing fail until this handle
    // closes.
    HANDLE held = CreateFileW(wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    QVERIFY(held != INVALID_HANDLE_VALUE);

    const QList<Call> calls = pressOk(path);
    // Closed before the checks: a failed one returns at once and would leak the handle, and
    // reading the log back needs it free.
    CloseHandle(held);

    // Checked first, because first() may not be called on an empty list.
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls.first().kind, RecordingDialogs::Kind::Error);
    // The text of the step that failed, naming the log where it names a file.
    const QString text = calls.first().text;
    QVERIFY2(text == u"ファイル %1 は開けません."_s.arg(QDir::toNativeSeparators(path))
                 || text == u"ファイル %1 を作成できません."_s.arg(QDir::toNativeSeparators(path))
                 || text == u"ストリームからの読み込みエラー."_s,
             qPrintable(text));
    QCOMPARE(WindowFixture::read(path), QByteArray("old"));
    QCOMPARE(QDir(m_f->logs.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
             QStringList{u"held.nylg"_s});
}

QTEST_MAIN(TestWindowsRepair)
#include "tst_windowsrepair.moc"
