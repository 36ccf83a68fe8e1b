/*
 * Drops files and folders on a real main window and checks what it selects, asks, writes and
 * reports. One dropped item is only selected, while several lead to a question, a repair of the
 * accepted ones and a summary. Most drops go through dropFiles(), whose handling may finish after
 * it returns, so those cases wait with QTRY macros before checking results. Cases that need the
 * exception or the batch's inner event handling call WMDropFiles() directly. The progress delay is
 * shared by the whole program, so cleanup() puts it back after each case.
 */
#include "DropDelivery.h"
#include "WindowFixture.h"

#include "DropHandle.h"
#include "QtDialogs.h"
#include "ProgressWindow.h"
#include "RepairError.h"

#include <QDropEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QWindow>

using namespace Qt::StringLiterals;
using Call = RecordingDialogs::Call;

namespace {

const QString Unsupported = u"非対応ファイルです"_s;
// The header expected from a window whose fields were left alone. A repair puts it in front of the
// old contents, so two repairs leave it there twice.
const QByteArray Block = headerBlock(900, 1200, 6000, 1);

// Counts all dropped files, ignored ones included: a.nylg, b.txt and c.tmp give question(3),
// followed by summary(2).
QString question(int count)
{
    return QString::number(count)
        + u"個のファイルを修正します。よろしいですか？\r\n(nylg/tmp以外のファイルは無視されます）"_s;
}

// Counts repaired files only, so it is 0 when no dropped file had an accepted extension.
QString summary(int count)
{
    return QString::number(count) + u"個のnylg・tmpファイルを修正しました"_s;
}

// The path as the window shows it, and as the shell hands it over on Windows.
QString shown(const QString &path)
{
    // Turns slashes into backslashes on Windows and returns the path unchanged elsewhere.
    return QDir::toNativeSeparators(path);
}

// The path as the delivery hands it to the window.
QString delivered(Delivery delivery, const QString &path)
{
    return delivery == Delivery::ShellMessage ? shown(path) : path;
}

} // namespace

// Qt Test runs the private slots as cases, once per row where a slot with the same name plus _data
// exists, and calls init() and cleanup() around each run.
class TestDroppedFiles : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void singleDrop_data();
    void singleDrop();
    void dropIsHandledAfterTheDragHasEnded();
    void dropsOnAControlBelongToTheWindow();
    void textWithoutFilesIsRefused();
    void onlyLocalFilesAreDroppedFiles_data();
    void onlyLocalFilesAreDroppedFiles();
    void dropIsTakenAsACopyNeverAMove();
    void realBoxesLeaveTypedValuesAsTheyAre_data() { addDeliveryRows(); }
    void realBoxesLeaveTypedValuesAsTheyAre();

    void batchAnswers_data();
    void batchAnswers();
    void batchWithNoAcceptedFile_data() { addDeliveryRows(); }
    void batchWithNoAcceptedFile();
    void batchUsesTheFieldsAsTheyReadDuringTheBatch_data() { addDeliveryRows(); }
    void batchUsesTheFieldsAsTheyReadDuringTheBatch();
    void batchFailingMidwayStopsThere_data() { addDeliveryRows(); }
    void batchFailingMidwayStopsThere();
    void everyPathIsTakenWhole_data() { addDeliveryRows(); }
    void everyPathIsTakenWhole();
    void longBatchShowsProgressAndRefusesInput();
    void largeLogShowsProgressWhileOkRepairsIt();
};

void TestDroppedFiles::init()
{
    // Cases about how Qt's drag events are answered: Windows never sends
    // them to the window, whose drops come as WM_DROPFILES.
    static const QByteArrayList qtDragCases{
        "dropIsHandledAfterTheDragHasEnded", "dropsOnAControlBelongToTheWindow", "textWithoutFilesIsRefused",
        "onlyLocalFilesAreDroppedFiles", "dropIsTakenAsACopyNeverAMove"};
    // Skipping from init() keeps the case's body from running. The match is by slot name as text,
    // so a renamed slot must be renamed in the list above too.
    if (!deliveriesOfThisSystem().contains(Delivery::QtDrag) && qtDragCases.contains(QTest::currentTestFunction()))
        QSKIP("files dropped on a Windows window arrive as WM_DROPFILES, not as Qt drag events");
}

void TestDroppedFiles::cleanup()
{
    // Undoes the zero delay some cases set, even when the case failed before its end.
    ProgressWindow::setDefaultDelay(std::chrono::milliseconds(1000));
    // Fixtures are locals of the cases and already gone here, so a visible window is a box or
    // progress window left open.
    const auto windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows)
        QVERIFY2(!window->isVisible(), window->metaObject()->className());
}

void TestDroppedFiles::singleDrop_data()
{
    QTest::addColumn<Delivery>("delivery");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("isFolder");
    QTest::addColumn<bool>("accepted");

    // Adds one row per delivery. The order of the streamed values must follow the columns above,
    // with the delivery streamed first by newDeliveryRows().
    const auto row = [](const char *rowName, const QString &name, bool isFolder, bool accepted) {
        newDeliveryRows(rowName, [&](QTestData &data) { data << name << isFolder << accepted; });
    };
    row("nylg", u"a.nylg"_s, false, true);
    row("tmp", u"a.tmp"_s, false, true);
    row("folder named like a log", u"logs.tmp"_s, true, true);
    row("capitals", u"a.NYLG"_s, false, false);
    row("mixed case", u"a.Tmp"_s, false, false);
    row("other extension", u"a.txt"_s, false, false);
    row("no extension", u"nylg"_s, false, false);
    // Only the last path component counts: "d.nylg/plain" lies in a folder named like a log but
    // has no extension itself.
    row("extension of the folder only", u"d.nylg/plain"_s, false, false);
    row("log extension before another", u"a.nylg.bak"_s, false, false);
    row("Japanese name", u"ぬゆ絵ログ.nylg"_s, false, true);
    row("emoji in the name", u"ログ😀.tmp"_s, false, true);
}

void TestDroppedFiles::singleDrop()
{
    QFETCH(Delivery, delivery);
    QFETCH(QString, name);
    QFETCH(bool, isFolder);
    QFETCH(bool, accepted);

    WindowFixture f;
    // An earlier selection makes a refusal visible: the old file and label must both survive it.
    const QString earlier = f.writeLog(u"earlier.nylg"_s, "earlier");
    f.form->CurrentFile = earlier;
    f.form->lblFile->setText(u"ファイル名："_s);
    const QString path = f.logPath(name);
    // Creates the parent folder for names that contain one, such as "d.nylg/plain", since
    // writeLog() can't.
    QDir().mkpath(QFileInfo(path).path());
    if (isFolder)
        QVERIFY(QDir().mkpath(path));
    else
        f.writeLog(name, "body");

    QVERIFY(dropFiles(delivery, f.form.get(), {path}));
    // Either outcome ends the wait: a refusal records a call, an acceptance changes CurrentFile.
    QTRY_VERIFY(!f.dialogs.calls.isEmpty() || f.form->CurrentFile != earlier);

    if (accepted) {
        QVERIFY(f.dialogs.calls.isEmpty());
        // CurrentFile keeps the path in the form it was delivered, while the label shows native
        // separators. The two differ only where the delivery uses forward slashes on Windows.
        QCOMPARE(f.form->CurrentFile, delivered(delivery, path));
        QCOMPARE(f.form->lblFile->text(), shown(path));
    } else {
        QCOMPARE(f.dialogs.calls, (QList<Call>{RecordingDialogs::beep(zeved::Beep::Default),
                                               RecordingDialogs::message(Unsupported)}));
        QCOMPARE(f.form->CurrentFile, earlier);
        QCOMPARE(f.form->lblFile->text(), u"ファイル名："_s);
    }
    // Selecting never writes.
    if (!isFolder)
        QCOMPARE(WindowFixture::read(path), QByteArray("body"));
    // Temp.txt is the staging file of a repair, so its absence shows that none was started.
    QVERIFY(!QFile::exists(QDir(f.programFolder.path()).filePath(u"Temp.txt"_s)));
}

void TestDroppedFiles::dropIsHandledAfterTheDragHasEnded()
{
    WindowFixture f;
    const QString a = f.writeLog(u"a.nylg"_s, "a");
    const QString b = f.writeLog(u"b.nylg"_s, "b");

    QVERIFY(dropByQtDrag(f.form.get(), localFiles({a, b})));
    // Nothing has been asked while the drag source waited for its answer.
    QVERIFY(f.dialogs.calls.isEmpty());
    // The three calls are the question, the beep and the summary, made once the event loop runs
    // again.
    QTRY_COMPARE(f.dialogs.calls.size(), 3);
    QCOMPARE(f.dialogs.calls.first(), RecordingDialogs::confirm(question(2)));
}

void TestDroppedFiles::dropsOnAControlBelongToTheWindow()
{
    WindowFixture f;
    // Only the window takes drops, so a file dropped on a number field or the
    // label reaches the window instead of being pasted as text.
    const QList<QWidget *> controls = f.form->centralWidget()->findChildren<QWidget *>();
    for (QWidget *control : controls)
        QVERIFY2(!control->acceptDrops(), qPrintable(control->objectName()));
    QVERIFY(f.form->acceptDrops());
}

void TestDroppedFiles::textWithoutFilesIsRefused()
{
    WindowFixture f;
    QMimeData mime;
    // The text looks like a log's name, but without URLs it is no file, so the drag must be
    // refused on entry.
    mime.setText(u"a.nylg"_s);
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(f.form.get(), &enter);
    QVERIFY(!enter.isAccepted());
}

void TestDroppedFiles::onlyLocalFilesAreDroppedFiles_data()
{
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("selected");

    // "{logs}" stands for the fixture's folder of logs.
    QTest::newRow("web address alone") << QStringList{u"https://example.invalid/c.nylg"_s} << false << QString();
    QTest::newRow("sftp address alone") << QStringList{u"sftp://example.invalid/home/u/c.nylg"_s} << false
                                        << QString();
    // The folder's path begins with a slash, so "example.invalid" becomes the URL's host and the
    // file counts as remote, although the same path exists here.
    QTest::newRow("file on another host") << QStringList{u"file://example.invalid{logs}/a.nylg"_s} << false
                                          << QString();
    QTest::newRow("a log and a web address: the log alone is dropped")
        << QStringList{u"https://example.invalid/b.nylg"_s, u"file://{logs}/a.nylg"_s} << true << u"a.nylg"_s;
    QTest::newRow("file on localhost") << QStringList{u"file://localhost{logs}/a.nylg"_s} << true << u"a.nylg"_s;
    // The slash must be gone from the selected path, or the folder's name would no longer end in
    // ".tmp".
    QTest::newRow("folder sent with a trailing slash") << QStringList{u"file://{logs}/logs.tmp/"_s} << true
                                                       << u"logs.tmp"_s;
}

void TestDroppedFiles::onlyLocalFilesAreDroppedFiles()
{
    QFETCH(QStringList, items);
    QFETCH(bool, accepted);
    QFETCH(QString, selected);

    WindowFixture f;
    f.writeLog(u"a.nylg"_s, "a");
    QVERIFY(QDir().mkpath(f.logPath(u"logs.tmp"_s)));
    QList<QUrl> urls;
    // Works on a copy because replace() changes the string in place.
    for (const QString &item : items)
        urls << QUrl(QString(item).replace(u"{logs}"_s, f.logs.path()));

    QCOMPARE(dropByQtDrag(f.form.get(), urls), accepted);
    if (accepted)
        QTRY_COMPARE(f.form->CurrentFile, f.logPath(selected));
    // Gives any handling still queued a chance to run, so that the checks below would notice it.
    QCoreApplication::processEvents();
    // A single file: selected without a question; refused drags never reach the window.
    QVERIFY(f.dialogs.calls.isEmpty());
    if (!accepted)
        QVERIFY(f.form->CurrentFile.isEmpty());
    QCOMPARE(WindowFixture::read(f.logPath(u"a.nylg"_s)), QByteArray("a"));
}

void TestDroppedFiles::dropIsTakenAsACopyNeverAMove()
{
    WindowFixture f;
    const QString path = f.writeLog(u"a.nylg"_s, "a");
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(path)});
    const QPoint position = f.form->rect().center();
    // Offering both actions leaves the choice to the window. With only a copy on offer, the checks
    // below could not fail.
    const Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction;

    // Shift asks a file manager to move; the log must stay where it is.
    QDragEnterEvent enter(position, offered, &mime, Qt::LeftButton, Qt::ShiftModifier);
    QApplication::sendEvent(f.form.get(), &enter);
    QVERIFY(enter.isAccepted());
    QCOMPARE(enter.dropAction(), Qt::CopyAction);
    QDropEvent drop(position, offered, &mime, Qt::LeftButton, Qt::ShiftModifier);
    QApplication::sendEvent(f.form.get(), &drop);
    QVERIFY(drop.isAccepted());
    QCOMPARE(drop.dropAction(), Qt::CopyAction);
    QTRY_COMPARE(f.form->CurrentFile, path);
}

void TestDroppedFiles::realBoxesLeaveTypedValuesAsTheyAre()
{
    // The real confirmation, progress window and summary take the focus into
    // other windows; a value typed and not yet brought into range stays as typed.
    QFETCH(Delivery, delivery);
    // Declared before the form, which uses it, so that it outlives the form.
    QtDialogs realBoxes;
    QTemporaryDir programFolder;
    QTemporaryDir logs;
    TForm1 form(realBoxes, programFolder.path());
    form.show();
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    // With no delay, the progress window appears even for five tiny files and takes its part in
    // moving the focus.
    ProgressWindow::setDefaultDelay(std::chrono::milliseconds(0));
    selectAllAndType(form.UdQ, u"99"_s);

    QStringList paths;
    for (int i = 0; i < 5; ++i) {
        paths << QDir(logs.path()).filePath(u"%1.nylg"_s.arg(i));
        QFile file(paths.last());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("x");
    }
    QStringList boxes;
    QTimer answer;
    // The boxes block the code that opened them but still run timers, so this one answers from
    // inside with Return. The cast passes over the progress window, which is a QProgressDialog.
    connect(&answer, &QTimer::timeout, this, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            boxes << box->text();
            QTest::keyClick(box, Qt::Key_Return);
        }
    });
    answer.start(10);
    QVERIFY(dropFiles(delivery, &form, paths));
    // Two boxes are expected, the question and then the summary.
    QTRY_COMPARE(boxes.size(), 2);
    answer.stop();

    QCOMPARE(boxes.last(), summary(5));
    // The headers must carry quality=99, the value as typed, and the field must still read 99
    // afterwards.
    for (const QString &path : paths)
        QCOMPARE(WindowFixture::read(path), headerBlock(900, 1200, 6000, 99) + "x");
    QCOMPARE(form.UdQ->text(), u"99"_s);
}

void TestDroppedFiles::batchAnswers_data()
{
    QTest::addColumn<Delivery>("delivery");
    QTest::addColumn<bool>("yes");
    newDeliveryRows("Yes repairs the logs among the files", [](QTestData &row) { row << true; });
    newDeliveryRows("No, Esc or closing the box touches nothing", [](QTestData &row) { row << false; });
}

void TestDroppedFiles::batchAnswers()
{
    QFETCH(Delivery, delivery);
    QFETCH(bool, yes);

    WindowFixture f;
    const QString earlier = f.writeLog(u"earlier.nylg"_s, "earlier");
    f.form->CurrentFile = earlier;
    f.form->lblFile->setText(earlier);
    const QString log = f.writeLog(u"a.nylg"_s, "a");
    const QString other = f.writeLog(u"b.txt"_s, "b");
    const QString tmp = f.writeLog(u"c.tmp"_s, "c");
    f.dialogs.confirmAnswer = yes;

    // Three files with one unsupported among them: the question counts 3, the summary 2, and b.txt
    // stays as it was.
    QVERIFY(dropFiles(delivery, f.form.get(), {log, other, tmp}));
    QTRY_VERIFY(!f.dialogs.calls.isEmpty());

    if (yes) {
        QCOMPARE(f.dialogs.calls,
                 (QList<Call>{RecordingDialogs::confirm(question(3)), RecordingDialogs::beep(zeved::Beep::Information),
                              RecordingDialogs::message(summary(2))}));
        QCOMPARE(WindowFixture::read(log), Block + "a");
        QCOMPARE(WindowFixture::read(tmp), Block + "c");
        // A confirmed batch also clears the earlier selection and its label, though that file was
        // not among the dropped ones.
        QVERIFY(f.form->CurrentFile.isEmpty());
        QVERIFY(f.form->lblFile->text().isEmpty());
    } else {
        // After No, the question stays the only call: no beep, no summary, and the earlier
        // selection is kept.
        QCOMPARE(f.dialogs.calls, QList<Call>{RecordingDialogs::confirm(question(3))});
        QCOMPARE(WindowFixture::read(log), QByteArray("a"));
        QCOMPARE(WindowFixture::read(tmp), QByteArray("c"));
        QCOMPARE(f.form->CurrentFile, earlier);
        QCOMPARE(f.form->lblFile->text(), earlier);
    }
    QCOMPARE(WindowFixture::read(other), QByteArray("b"));
    QCOMPARE(WindowFixture::read(earlier), QByteArray("earlier"));
}

void TestDroppedFiles::batchWithNoAcceptedFile()
{
    QFETCH(Delivery, delivery);
    WindowFixture f;
    const QString a = f.writeLog(u"a.txt"_s, "a");
    // Extensions are matched by case, so "b.NYLG" is ignored just like "a.txt".
    const QString b = f.writeLog(u"b.NYLG"_s, "b");
    f.form->CurrentFile = a;
    if (delivery == Delivery::QtDrag) {
        // An item that is not a local file is no dropped file: it is not counted.
        QVERIFY(dropByQtDrag(f.form.get(), localFiles({a, b}) << QUrl(u"https://example.invalid/c.nylg"_s)));
    } else {
        QVERIFY(dropFiles(delivery, f.form.get(), {a, b}));
    }
    QTRY_COMPARE(f.dialogs.calls.size(), 3);

    // The batch runs to its end with nothing to repair: the question counts 2, the summary 0, and
    // the selection is cleared all the same.
    QCOMPARE(f.dialogs.calls,
             (QList<Call>{RecordingDialogs::confirm(question(2)), RecordingDialogs::beep(zeved::Beep::Information),
                          RecordingDialogs::message(summary(0))}));
    QVERIFY(f.form->CurrentFile.isEmpty());
    QVERIFY(f.form->lblFile->text().isEmpty());
    QCOMPARE(WindowFixture::read(a), QByteArray("a"));

    // Nothing is selected any more: OK asks for a file.
    f.dialogs.calls.clear();
    QTest::mouseClick(f.form->btnPut, Qt::LeftButton);
    QCOMPARE(f.dialogs.calls.last(),
             RecordingDialogs::message(u"ファイルを選択、またはドラッグドロップしてください"_s));
}

void TestDroppedFiles::batchUsesTheFieldsAsTheyReadDuringTheBatch()
{
    QFETCH(Delivery, delivery);
    WindowFixture f;
    // Typing needs the window to be active, otherwise the field may not hold the focus this case
    // is about.
    QVERIFY(f.exposed());
    // Typed and not yet brought into range: the focus is still in the field.
    selectAllAndType(f.form->UdQ, u"99"_s);
    const QString a = f.writeLog(u"a.nylg"_s, "a");
    const QString b = f.writeLog(u"b.tmp"_s, "b");

    QVERIFY(dropFiles(delivery, f.form.get(), {a, b}));
    QTRY_COMPARE(f.dialogs.calls.size(), 3);

    const QByteArray block = headerBlock(900, 1200, 6000, 99);
    QCOMPARE(WindowFixture::read(a), block + "a");
    QCOMPARE(WindowFixture::read(b), block + "b");
    QCOMPARE(f.form->UdQ->text(), u"99"_s);
}

void TestDroppedFiles::batchFailingMidwayStopsThere()
{
    QFETCH(Delivery, delivery);
    WindowFixture f;
    const QString before = f.writeLog(u"1.nylg"_s, "1");
    // A folder passes the extension check but can't be opened as a file, which makes the second of
    // three items fail.
    const QString folder = f.logPath(u"2.tmp"_s);
    QVERIFY(QDir().mkpath(folder));
    const QString after = f.writeLog(u"3.nylg"_s, "3");
    f.form->lblFile->setText(u"ファイル名："_s);

    // Called directly so that the exception reaches the test. In a real drop it ends up in the
    // error display instead.
    DropHandle drop(QStringList{before, folder, after});
    QVERIFY_THROWS_EXCEPTION(RepairError, f.form->WMDropFiles(drop));
    // The handle must be released and the busy pointer removed on the error path too.
    QVERIFY(drop.isReleased());
    QVERIFY(QGuiApplication::overrideCursor() == nullptr);

    QCOMPARE(WindowFixture::read(before), Block + "1");
    QCOMPARE(WindowFixture::read(after), QByteArray("3"));
    // The selection is left on the item that failed, and the label is not touched.
    QCOMPARE(f.form->CurrentFile, folder);
    QCOMPARE(f.form->lblFile->text(), u"ファイル名："_s);
    QCOMPARE(f.dialogs.calls, QList<Call>{RecordingDialogs::confirm(question(3))});

    // Through a real drop the error reaches the error display, and no summary follows.
    f.dialogs.calls.clear();
    // The first file was repaired before the failure and is repaired again here, so it ends up
    // with two headers in front of "1". The third is not reached in either run.
    QVERIFY(dropFiles(delivery, f.form.get(), {before, folder, after}));
    QTRY_COMPARE(f.dialogs.calls.size(), 2);
    QCOMPARE(f.dialogs.calls.last(), RecordingDialogs::error(u"ファイル %1 は開けません."_s.arg(shown(folder))));
    QCOMPARE(WindowFixture::read(before), Block + Block + "1");
    QCOMPARE(WindowFixture::read(after), QByteArray("3"));
    QCOMPARE(f.form->CurrentFile, delivered(delivery, folder));
}

void TestDroppedFiles::everyPathIsTakenWhole()
{
    QFETCH(Delivery, delivery);
    WindowFixture f;
    // Far beyond the 255 bytes a fixed path buffer would hold: a cut path could
    // name another file, which would then be repaired instead.
    QString folder = f.logs.path();
    // Each level adds 60 bytes of UTF-8: a slash, 19 characters of three bytes, an underscore and
    // a digit. Six levels make 360, the file name adds 27, and the temporary folder's own path
    // must bring the total above 400.
    for (int depth = 0; depth < 6; ++depth)
        folder += u"/フォルダの名前がとても長いディレクトリ_%1"_s.arg(depth);
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + u"/ぬゆ絵チャット.nylg"_s;
    QVERIFY(path.toUtf8().size() > 400);
    {
        // The inner block closes the file, so its contents are written out before the drop.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("long");
    }

    QVERIFY(dropFiles(delivery, f.form.get(), {path}));
    QTRY_COMPARE(f.form->CurrentFile, delivered(delivery, path));
    QCOMPARE(f.form->lblFile->text(), shown(path));

    // The same path twice counts as two files: it becomes a batch, the file is repaired twice and
    // the summary says 2.
    QVERIFY(dropFiles(delivery, f.form.get(), {path, path}));
    QTRY_COMPARE(f.dialogs.calls.size(), 3);
    QCOMPARE(f.dialogs.calls.last(), RecordingDialogs::message(summary(2)));
    QCOMPARE(WindowFixture::read(path), Block + Block + "long");
}

void TestDroppedFiles::longBatchShowsProgressAndRefusesInput()
{
    WindowFixture f;
    QVERIFY(f.exposed());
    // Without this, the batch could finish before the progress window is due.
    ProgressWindow::setDefaultDelay(std::chrono::milliseconds(0));
    QStringList paths;
    for (int i = 0; i < 20; ++i)
        paths << f.writeLog(u"%1.nylg"_s.arg(i), QByteArray(64 * 1024, 'x'));

    // Runs from inside the batch, as soon as the progress window handles events.
    bool sawProgress = false;
    // Queued before the batch starts. The recorder answers the question without running events, so
    // the timer first fires when the progress window lets events through.
    QTimer::singleShot(0, f.form.get(), [&] {
        auto *progress = qobject_cast<QProgressDialog *>(QApplication::activeModalWidget());
        sawProgress = progress && progress->isVisible();
        // Through the window system, where a modal window blocks input.
        QWindow *window = f.form->windowHandle();
        // The click aims at the middle of the OK button and Return follows. If either got through,
        // the call list below would hold more than the question, the beep and the summary.
        QTest::mouseClick(window, Qt::LeftButton, {},
                          f.form->btnPut->mapTo(f.form.get(), f.form->btnPut->rect().center()));
        QTest::keyClick(window, Qt::Key_Return);
    });
    DropHandle drop(paths);
    // Returns only when the batch is finished, so the checks need no waiting.
    f.form->WMDropFiles(drop);

    QVERIFY(sawProgress);
    QVERIFY(drop.isReleased());
    QVERIFY(QGuiApplication::overrideCursor() == nullptr);
    QCOMPARE(f.dialogs.calls,
             (QList<Call>{RecordingDialogs::confirm(question(20)), RecordingDialogs::beep(zeved::Beep::Information),
                          RecordingDialogs::message(summary(20))}));
    QVERIFY(QApplication::activeModalWidget() == nullptr);
}

void TestDroppedFiles::largeLogShowsProgressWhileOkRepairsIt()
{
    WindowFixture f;
    QVERIFY(f.exposed());
    ProgressWindow::setDefaultDelay(std::chrono::milliseconds(0));
    // Eight megabytes of body, large enough for progress to be reported within a single file.
    const QByteArray body(8 * 1024 * 1024, 'x');
    f.form->CurrentFile = f.writeLog(u"large.nylg"_s, body);

    QString progressText;
    bool busyPointer = false;
    // Fires while the click below is still repairing and notes the progress text and pointer, both
    // of which are gone once the click returns.
    QTimer::singleShot(0, f.form.get(), [&] {
        if (auto *progress = qobject_cast<QProgressDialog *>(QApplication::activeModalWidget()))
            progressText = progress->labelText();
        busyPointer = QGuiApplication::overrideCursor()
            && QGuiApplication::overrideCursor()->shape() == Qt::WaitCursor;
    });
    QTest::mouseClick(f.form->btnPut, Qt::LeftButton);

    // The label must give its amounts in MB. If no progress window was up, the text is empty and
    // this check fails.
    QVERIFY2(progressText.contains(u" MB"_s), qPrintable(progressText));
    QVERIFY(busyPointer);
    QCOMPARE(WindowFixture::read(f.form->CurrentFile), Block + body);
    // OK repairs the selected file without a question, so only the beep and the message are
    // recorded.
    QCOMPARE(f.dialogs.calls, (QList<Call>{RecordingDialogs::beep(zeved::Beep::Information),
                                           RecordingDialogs::message(u"修正しました"_s)}));
    QVERIFY(QGuiApplication::overrideCursor() == nullptr);
}

// Supplies main() with the QApplication that widgets need. The .moc include has to follow because
// a class with Q_OBJECT is defined in this source file rather than in a header.
QTEST_MAIN(TestDroppedFiles)
#include "tst_dropfiles.moc"
