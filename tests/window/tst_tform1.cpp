/*
 * Drives the repair window through synthetic clicks, keys and menu triggers and compares what
 * comes out with literal values: geometry, texts, focus, recorded dialogs and the bytes on disk.
 * The cases build a WindowFixture of their own, which holds the window, the folder for logs, the
 * staging file and a recorder of beeps, messages and open dialogs in the order they were asked
 * for. Cases about repairing select a log, directly in CurrentFile or through Open, press OK, and
 * then read the log back as a header block followed by the old bytes. Two cases change
 * program-wide state, the rewrite hook and the progress window's delay, and restore it through
 * scope guards so that later cases are not affected.
 */
#include "WindowFixture.h"

#include "HardLink.h"
#include "InterfaceLanguage.h"
#include "ProgressWindow.h"
#include "RewriteSteps.h"
#include "WrapLabel.h"

#include <QAccessible>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <QFontDatabase>
#include <QFontInfo>
#include <QAction>
#include <QLabel>
#include <QMenuBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QWindow>

#include <atomic>
#include <tuple>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif


using namespace Qt::StringLiterals;
using Call = RecordingDialogs::Call;

namespace {
// Expected message texts, compared character by character: Prompt for OK with no file chosen,
// Repaired after a successful rewrite.
const QString Prompt = u"ファイルを選択、またはドラッグドロップしてください"_s;
const QString Repaired = u"修正しました"_s;
} // namespace

// Qt Test runs the private slots in the order they are declared. A slot whose name ends in _data
// is not a test itself: it fills the table that the slot of the same name without the suffix runs
// through, once per row. cleanup runs after each test and after each row.
class TestMainWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void windowAsDesigned();
    void controlGeometry_data();
    void controlGeometry();
    void numberFieldsStartAtDesignedValues_data();
    void numberFieldsStartAtDesignedValues();
    void numberFieldsAreNamedForAssistiveTechnology();
    void keyboardFocusStartsOnOkAndTabsThroughTheFields();
    void openMnemonicFollowsTheLocale();
    void menuBarKeepsItsOverflowIconAndThePluginFolders();

    void okWithoutSelectionPromptsForAFile_data();
    void okWithoutSelectionPromptsForAFile();
    void okRepairsTheSelectedLogEveryTimeItIsPressed();
    void fieldsFeedTheHeaderAsTheyReadWhenOkIsPressed_data();
    void fieldsFeedTheHeaderAsTheyReadWhenOkIsPressed();
    void enterInANumberFieldIsRefusedAndDoesNotRepair();
    void failedRepairShowsTheErrorAndKeepsTheSelection();
    void okWaitsWhileTheLogIsLocked_data();
    void okWaitsWhileTheLogIsLocked();
    void windowAnswersWhileARepairRuns();

    void openSelectsAnyChosenPath();
    void openStartsFromTheLastChosenPath();
    void cancelledOpenChangesNothing();
    void labelShowsAnAmpersandAsWindowLabelsDo_data();
    void labelShowsAnAmpersandAsWindowLabelsDo();
    void labelTakesNoKeyFromTheWindow();
    void longPathsWrapInsideTheLabel_data();
    void longPathsWrapInsideTheLabel();
};

// Runs once, before any window is built. The captions and messages expected below are Japanese
// literals, so they have to match in the machine's own locale as well as in a Japanese one.
void TestMainWindow::initTestCase()
{
    installJapaneseInterface();
}

// The fixtures are locals of the test functions and are gone by the time this runs, so a top-level
// widget still visible here is one that a test left behind. The failure counts against the test or
// row that has just ended.
void TestMainWindow::cleanup()
{
    const auto windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows)
        QVERIFY2(!window->isVisible(), qPrintable(u"stray window: "_s + window->objectName()));
}

void TestMainWindow::windowAsDesigned()
{
    WindowFixture f;
    // A widget has no windowHandle() until its native window exists, and the frame margins read
    // below are known once the window system has shown it, so this check comes ahead of both.
    QVERIFY(f.exposed());
    TForm1 &form = *f.form;

    QCOMPARE(form.windowTitle(), u"ぬゆ絵チャットのアニメデータを修正するツール"_s);
    QCOMPARE(form.centralWidget()->size(), QSize(362, 205));
    // A fixed size, and a title bar with the system menu and minimize only,
    // as the window system is told: without CustomizeWindowHint it adds its
    // default buttons, maximize among them.
    QCOMPARE(form.minimumSize(), form.maximumSize());
    // The window system works from the QWindow, not from the widget, so the limits, and the flags
    // after them, are checked on both.
    QCOMPARE(form.windowHandle()->minimumSize(), form.windowHandle()->maximumSize());
    for (const Qt::WindowFlags flags : {form.windowFlags(), form.windowHandle()->flags()}) {
        QVERIFY(flags & Qt::CustomizeWindowHint);
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
        QVERIFY(flags & Qt::WindowMinimizeButtonHint);
        QVERIFY(flags & Qt::WindowSystemMenuHint);
        // A thin border without a sizing frame on Windows.
        QVERIFY(flags & Qt::MSWindowsFixedSizeDialogHint);
    }
    // The designed position is the frame's; the client area sits inside it.
    const QMargins frame = form.windowHandle()->frameMargins();
    QCOMPARE(form.frameGeometry().topLeft(), QPoint(210, 77));
    // With a frame 4 px wide at the left and 23 px high at the top, the client area would start at
    // (214, 100). Without a frame both positions are (210, 77).
    QCOMPARE(form.geometry().topLeft(), QPoint(210 + frame.left(), 77 + frame.top()));
    // pixelSize() is -1 for a font set in points, so this also checks that the font was given in
    // pixels, which the fixed pixel geometry relies on.
    QCOMPARE(form.font().pixelSize(), 12);
    // The designed face where it is installed, else its metric-compatible
    // stand-in, by any of the names the face goes by.
    const QString face = QFontInfo(form.font()).family();
    // QFontInfo gives the face that is really used, not the one asked for. On a machine with
    // neither family the face goes unchecked.
    if (QFontDatabase::hasFamily(u"ＭＳ Ｐゴシック"_s))
        QVERIFY2((QStringList{u"ＭＳ Ｐゴシック"_s, u"MS PGothic"_s}.contains(face)), qPrintable(face));
    else if (QFontDatabase::hasFamily(u"IPAPGothic"_s))
        QVERIFY2((QStringList{u"IPAPGothic"_s, u"IPA Pゴシック"_s}.contains(face)), qPrintable(face));
    QCOMPARE(form.centralWidget()->backgroundRole(), QPalette::Button);

    // One command in the menu bar, run at once: no submenu.
    const QList<QAction *> actions = form.MainMenu1->actions();
    QCOMPARE(actions.size(), 1);
    QCOMPARE(actions.first(), form.Open);
    QVERIFY(form.Open->menu() == nullptr);
    QVERIFY(!form.MainMenu1->isNativeMenuBar());

    QCOMPARE(form.lblFile->text(), u"ファイル名："_s);
    QCOMPARE(form.btnPut->text(), u"OK"_s);
    QVERIFY(form.CurrentFile.isEmpty());
}

// The names are object names for findChild, and the rectangles are relative to the central widget
// of 362 by 205 px. The rows of the fields and the button have an empty caption, which is not
// compared, since those controls are not labels.
void TestMainWindow::controlGeometry_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("caption");

    QTest::newRow("lblFile") << u"lblFile"_s << QRect(8, 4, 349, 37) << u"ファイル名："_s;
    QTest::newRow("height") << u"height"_s << QRect(28, 52, 21, 12) << u"高さ"_s;
    QTest::newRow("lblw") << u"lblw"_s << QRect(200, 52, 12, 12) << u"幅"_s;
    QTest::newRow("Label3") << u"Label3"_s << QRect(28, 105, 42, 12) << u"ライン数"_s;
    QTest::newRow("Label1") << u"Label1"_s << QRect(200, 105, 49, 12) << u"クオリティ"_s;
    QTest::newRow("UdH") << u"UdH"_s << QRect(28, 68, 121, 21) << QString();
    QTest::newRow("UdW") << u"UdW"_s << QRect(200, 68, 121, 21) << QString();
    QTest::newRow("Udl") << u"Udl"_s << QRect(28, 120, 121, 21) << QString();
    QTest::newRow("UdQ") << u"UdQ"_s << QRect(200, 120, 121, 21) << QString();
    QTest::newRow("btnPut") << u"btnPut"_s << QRect(244, 168, 75, 25) << QString();
}

void TestMainWindow::controlGeometry()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    QFETCH(QString, caption);

    WindowFixture f;
    auto *control = f.form->centralWidget()->findChild<QWidget *>(name);
    QVERIFY(control);
    QCOMPARE(control->geometry(), geometry);
    if (auto *label = qobject_cast<QLabel *>(control)) {
        QCOMPARE(label->text(), caption);
        // The caption fits its designed box in the window's font.
        const QSize needed = label->fontMetrics().size(Qt::TextSingleLine, caption);
        // One pixel of excess is let through for differences between fonts: the 12 px box of lblw
        // passes with a caption 13 px wide and fails with one of 14.
        QVERIFY2(needed.width() <= geometry.width() + 1,
                 qPrintable(u"%1 px wide in a %2 px box"_s.arg(needed.width()).arg(geometry.width())));
    }
}

// The minimum matters beyond the arrows: it is also what the header gets for text that is no
// usable number. 2147483647 is the largest 32-bit signed value, so the line count covers the whole
// non-negative range of an int.
void TestMainWindow::numberFieldsStartAtDesignedValues_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("minimum");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<QString>("text");

    QTest::newRow("height") << u"UdH"_s << 0 << 65536 << u"1200"_s;
    QTest::newRow("width") << u"UdW"_s << 0 << 65536 << u"900"_s;
    QTest::newRow("line count") << u"Udl"_s << 0 << 2147483647 << u"6000"_s;
    QTest::newRow("quality") << u"UdQ"_s << 1 << 9 << u"1"_s;
}

void TestMainWindow::numberFieldsStartAtDesignedValues()
{
    QFETCH(QString, name);
    QFETCH(int, minimum);
    QFETCH(int, maximum);
    QFETCH(QString, text);

    WindowFixture f;
    auto *field = f.form->findChild<SpinEdit *>(name);
    QVERIFY(field);
    QCOMPARE(field->minimum(), minimum);
    QCOMPARE(field->maximum(), maximum);
    // The text is compared rather than the value, so a group separator, as in "1,200", would fail
    // too.
    QCOMPARE(field->text(), text);
}

void TestMainWindow::numberFieldsAreNamedForAssistiveTechnology()
{
    WindowFixture f;
    const QList<std::tuple<SpinEdit *, QLabel *, QString>> fields = {
        {f.form->UdH, f.form->lblHeight, u"高さ"_s},
        {f.form->UdW, f.form->lblw, u"幅"_s},
        {f.form->Udl, f.form->Label3, u"ライン数"_s},
        {f.form->UdQ, f.form->Label1, u"クオリティ"_s},
    };
    for (const auto &[field, caption, name] : fields) {
        // Asked of the editor inside the field, since that is the widget which takes the keyboard
        // focus and which a screen reader therefore announces. The buddy checked below is the
        // outer SpinEdit, so the name has to reach the editor from there.
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(field->editor());
        QVERIFY(accessible);
        QCOMPARE(accessible->text(QAccessible::Name), name);
        // Each field's name is the caption beside it, whose buddy it is.
        QCOMPARE(caption->text(), name);
        QCOMPARE(caption->buddy(), field);
    }
}

void TestMainWindow::keyboardFocusStartsOnOkAndTabsThroughTheFields()
{
    WindowFixture f;
    QVERIFY(f.exposed());
    TForm1 &form = *f.form;
    // OK holds the focus from the start, so Enter works at once. Other cases rely on this when
    // they send a key to the focused widget without focusing anything first.
    QCOMPARE(QApplication::focusWidget(), form.btnPut);

    const QList<SpinEdit *> order = {form.UdH, form.UdW, form.Udl, form.UdQ};
    for (SpinEdit *field : order) {
        // The key goes to whatever has the focus now, so each round starts from the field that the
        // round before reached, and one wrong stop fails the rest of the chain.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), field->editor());
        // Entered with the keyboard: the whole text is selected, ready to retype.
        QCOMPARE(field->editor()->selectedText(), field->text());
    }
    // The fifth Tab closes the circle: four fields and the button are the window's whole tab
    // chain, and the menu bar is not part of it.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), form.btnPut);
}

void TestMainWindow::openMnemonicFollowsTheLocale()
{
    WindowFixture f;
    QVERIFY(f.exposed());
    // An empty answer stands for a cancelled dialog, so Alt+Z can open it without selecting
    // anything.
    f.dialogs.openFileAnswer.reset();
    QTest::keyClick(f.form.get(), Qt::Key_Z, Qt::AltModifier);

    // Japanese systems add a mnemonic to a menu item that has none; this suite
    // runs once in a Japanese locale and once in the machine's own.
    if (usesJapaneseLocale()) {
        QCOMPARE(f.form->Open->text(), u"開く(&Z)"_s);
        // The argument is the path the dialog starts from, empty because nothing has been selected
        // yet.
        QCOMPARE(f.dialogs.calls, QList<Call>{RecordingDialogs::openFile(QString())});
    } else {
        QCOMPARE(f.form->Open->text(), u"開く"_s);
        QVERIFY(f.dialogs.calls.isEmpty());
    }
}

void TestMainWindow::menuBarKeepsItsOverflowIconAndThePluginFolders()
{
    // Taken before the fixture builds the window and compared at the end, so a window that changes
    // the program's library paths while it sets itself up is caught.
    const QStringList pluginFolders = QCoreApplication::libraryPaths();
    WindowFixture f;
    QMenuBar *bar = f.form->MainMenu1;

    // The button a bar too narrow for its entries shows, with the style's icon.
    auto *overflow = bar->findChild<QToolButton *>(u"qt_menubar_ext_button"_s);
    // Qt's own object name for the button. The lookup fails if a Qt release renames it, which says
    // nothing about the icon.
    QVERIFY(overflow);
    const QIcon expected = bar->style()->standardIcon(QStyle::SP_ToolBarHorizontalExtensionButton, nullptr, bar);
    // Without this check a style that has no such icon would let the case pass for nothing: both
    // size lists would be empty and the loop would compare no image.
    QVERIFY(!expected.availableSizes().isEmpty());
    QCOMPARE(overflow->icon().availableSizes(), expected.availableSizes());
    // Compared pixel by pixel at each size the style offers, since two different icons can come in
    // the same sizes.
    for (const QSize &size : expected.availableSizes())
        QCOMPARE(overflow->icon().pixmap(size).toImage(), expected.pixmap(size).toImage());

    QCOMPARE(QCoreApplication::libraryPaths(), pluginFolders);
}

void TestMainWindow::okWithoutSelectionPromptsForAFile_data()
{
    QTest::addColumn<bool>("byKeyboard");
    QTest::newRow("mouse click") << false;
    QTest::newRow("Enter on the focused button") << true;
}

// Both ways of pressing OK must end alike: a beep first, then the prompt. The keyboard row depends
// on OK having the initial focus.
void TestMainWindow::okWithoutSelectionPromptsForAFile()
{
    QFETCH(bool, byKeyboard);

    WindowFixture f;
    QVERIFY(f.exposed());
    if (byKeyboard)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    else
        QTest::mouseClick(f.form->btnPut, Qt::LeftButton);

    QCOMPARE(f.dialogs.calls, (QList<Call>{RecordingDialogs::beep(zeved::Beep::Information),
                                           RecordingDialogs::message(Prompt)}));
    // With nothing selected OK stops before the staging step. When a file is selected the staging
    // file is written even if the log turns out to be missing, as
    // failedRepairShowsTheErrorAndKeepsTheSelection checks.
    QVERIFY(!QFile::exists(QDir(f.programFolder.path()).filePath(u"Temp.txt"_s)));
}

// A repair that takes long (here one held at a step of its rewrite in
// place) runs off the window's thread: the window keeps answering, within a
// second, while no click of the user's starts a second one.
void TestMainWindow::windowAnswersWhileARepairRuns()
{
    WindowFixture f;
    QVERIFY(f.exposed());
    const QByteArray old(3 << 20, 'o');
    f.form->CurrentFile = f.writeLog(u"a.nylg"_s, old);
    // A second name: the log is rewritten in place, step by step.
    QVERIFY(makeHardLink(f.form->CurrentFile, f.logPath(u"c.nylg"_s)));

    // These flags are shared between the repair's thread, which runs the hook, and the window's
    // thread, which runs the timer, hence atomics.
    std::atomic<bool> held = false;
    std::atomic<bool> released = false;
    QElapsedTimer sinceHeld;
    RewriteSteps::setHook([&](RewriteSteps::Step step) {
        if (step != RewriteSteps::Step::BlockWritten)
            return;
        // The clock is started before `held` is set, and the timer reads it only after seeing
        // `held`. That order is what makes the plain QElapsedTimer usable from the other thread.
        sinceHeld.start();
        held = true;
        // The wait ends after about 10 seconds (2000 sleeps of 5 ms) even if nobody releases it,
        // so a window that has stopped answering leads to a failed check instead of a test that
        // hangs.
        for (int waited = 0; !released && waited < 10'000; waited += 5)
            QThread::msleep(5);
    });
    // The hook refers to locals of this function. The guard is declared after them and so runs
    // first, on an early return from a failed check too, and no later repair can call into dead
    // variables.
    const auto unhook = qScopeGuard([] { RewriteSteps::setHook({}); });

    // Answered on the window's thread while the repair is held.
    qint64 answeredAfter = -1;
    bool clickedAgain = false;
    QTimer answering;
    answering.setInterval(10);
    connect(&answering, &QTimer::timeout, this, [&] {
        // Ticks before the repair is held are ignored, and so are those after the first answer,
        // which keeps the second click to one.
        if (!held || answeredAfter >= 0)
            return;
        // Recorded before the click below, so a tick that arrives while that click is being
        // handled returns at the check above.
        answeredAfter = sinceHeld.elapsed();
        // The user presses OK again meanwhile: nothing more happens.
        QTest::mouseClick(f.form->btnPut, Qt::LeftButton);
        clickedAgain = true;
        // Set after the click, so the click surely falls while the repair is still held.
        released = true;
    });
    answering.start();
    // The checks that follow rely on this click returning when the repair is over. The timer can
    // fire meanwhile only if the window handles events during the repair, which is the point of
    // the case.
    QTest::mouseClick(f.form->btnPut, Qt::LeftButton);
    answering.stop();

    QVERIFY(held);
    QVERIFY(clickedAgain);
    QVERIFY2(answeredAfter >= 0 && answeredAfter < 1000, qPrintable(QString::number(answeredAfter)));
    // Exactly one block stands before the old bytes. Had the second click started a repair of its
    // own, there would be two, and the calls below would hold a second beep and message.
    QCOMPARE(WindowFixture::read(f.form->CurrentFile), headerBlock(900, 1200, 6000, 1) + old);
    const Call success[] = {RecordingDialogs::beep(zeved::Beep::Information), RecordingDialogs::message(Repaired)};
    QCOMPARE(f.dialogs.calls, (QList<Call>{success[0], success[1]}));
}

void TestMainWindow::okRepairsTheSelectedLogEveryTimeItIsPressed()
{
    WindowFixture f;
    QVERIFY(f.exposed());
    // The length is given because the first byte is zero: without it QByteArray would stop there
    // and be empty. The mixed line ends show that the old bytes pass through without any
    // translation.
    const QByteArray old("\x00\r\nlog\n\r", 8);
    f.form->CurrentFile = f.writeLog(u"a.nylg"_s, old);

    QTest::mouseClick(f.form->btnPut, Qt::LeftButton);
    QTest::keyClick(f.form->btnPut, Qt::Key_Space);

    const QByteArray block = headerBlock(900, 1200, 6000, 1);
    QCOMPARE(block.size(), 107);
    // A repair puts a block in front of whatever is there, a repaired log included: two presses
    // give 107 + 107 + 8 = 222 bytes.
    QCOMPARE(WindowFixture::read(f.form->CurrentFile), block + block + old);
    // The staging file is replaced each time, not added to, so it holds one block after two
    // repairs.
    QCOMPARE(f.stagingFile(), block);
    const Call success[] = {RecordingDialogs::beep(zeved::Beep::Information), RecordingDialogs::message(Repaired)};
    QCOMPARE(f.dialogs.calls, (QList<Call>{success[0], success[1], success[0], success[1]}));
    // The label still has its starting text because CurrentFile was set directly: the label
    // follows Open, and a repair does not touch it.
    QCOMPARE(f.form->lblFile->text(), u"ファイル名："_s);
}

// headerBlock takes width, height, line count and quality, in that order. Two rules are told
// apart: a number out of range is brought to the nearest limit and the field shows it (70000
// becomes 65536, -3 becomes 1), while text that is no 32-bit number (empty, or 99999999999) stays
// as typed and the header gets the field's minimum.
void TestMainWindow::fieldsFeedTheHeaderAsTheyReadWhenOkIsPressed_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QString>("textAfterOk");

    QTest::newRow("quality 99 comes into range as the focus moves to OK")
        << u"UdQ"_s << u"99"_s << headerBlock(900, 1200, 6000, 9) << u"9"_s;
    QTest::newRow("empty width writes its minimum and stays empty")
        << u"UdW"_s << QString() << headerBlock(0, 1200, 6000, 1) << QString();
    QTest::newRow("eleven nines in the line count write its minimum and stay")
        << u"Udl"_s << u"99999999999"_s << headerBlock(900, 1200, 0, 1) << u"99999999999"_s;
    QTest::newRow("height above range comes into range")
        << u"UdH"_s << u"70000"_s << headerBlock(900, 65536, 6000, 1) << u"65536"_s;
    QTest::newRow("largest line count")
        << u"Udl"_s << u"2147483647"_s << headerBlock(900, 1200, 2147483647, 1) << u"2147483647"_s;
    QTest::newRow("negative quality comes into range")
        << u"UdQ"_s << u"-3"_s << headerBlock(900, 1200, 6000, 1) << u"1"_s;
}

void TestMainWindow::fieldsFeedTheHeaderAsTheyReadWhenOkIsPressed()
{
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(QByteArray, header);
    QFETCH(QString, textAfterOk);

    WindowFixture f;
    QVERIFY(f.exposed());
    f.form->CurrentFile = f.writeLog(u"a.tmp"_s, "body");
    auto *spin = f.form->findChild<SpinEdit *>(field);
    selectAllAndType(spin, typed);
    // Typing alone corrects nothing: 99 still reads 99 in the quality field here. It becomes 9
    // when the focus leaves the field.
    QCOMPARE(spin->text(), typed);

    // A real click, not a call of the handler, because the click moves the focus out of the field,
    // and that is what brings the number into range before it is read.
    QTest::mouseClick(f.form->btnPut, Qt::LeftButton);

    QCOMPARE(WindowFixture::read(f.form->CurrentFile), header + "body");
    QCOMPARE(spin->text(), textAfterOk);
}

void TestMainWindow::enterInANumberFieldIsRefusedAndDoesNotRepair()
{
    WindowFixture f;
    QVERIFY(f.exposed());
    f.form->CurrentFile = f.writeLog(u"a.nylg"_s, "body");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), f.form->UdH->editor());

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);

    // The refusal is one default beep and no message. The key must not reach OK as the window's
    // default button either, which the unchanged log confirms.
    QCOMPARE(f.dialogs.calls, QList<Call>{RecordingDialogs::beep(zeved::Beep::Default)});
    QCOMPARE(WindowFixture::read(f.form->CurrentFile), QByteArray("body"));
}

void TestMainWindow::failedRepairShowsTheErrorAndKeepsTheSelection()
{
    WindowFixture f;
    QVERIFY(f.exposed());
    // logPath gives a name without making the file, unlike writeLog, so the repair fails when it
    // opens the log.
    const QString missing = f.logPath(u"gone.nylg"_s);
    f.form->CurrentFile = missing;
    // Set by hand because CurrentFile was set without going through Open. The later check can then
    // tell a label that was kept from one that was reset.
    f.form->lblFile->setText(QDir::toNativeSeparators(missing));

    QTest::mouseClick(f.form->btnPut, Qt::LeftButton);

    QCOMPARE(f.dialogs.calls,
             QList<Call>{RecordingDialogs::error(u"ファイル %1 は開けません."_s.arg(QDir::toNativeSeparators(missing)))});
    QCOMPARE(f.form->CurrentFile, missing);
    QCOMPARE(f.form->lblFile->text(), QDir::toNativeSeparators(missing));
    // The staging file is written before the log is opened.
    QCOMPARE(f.stagingFile(), headerBlock(900, 1200, 6000, 1));
    QVERIFY(f.form->isVisible());
}

void TestMainWindow::okWaitsWhileTheLogIsLocked_data()
{
    QTest::addColumn<bool>("released");
    QTest::newRow("let go while OK waits: repaired") << true;
    QTest::newRow("kept past the wait: refused") << false;
}

// A log another program keeps locked, as a second zeved does while it
// repairs it: OK waits, the window answering and saying that it waits, and
// repairs the log once the lock goes; a lock kept past the wait is refused.
void TestMainWindow::okWaitsWhileTheLogIsLocked()
{
#ifndef Q_OS_LINUX
    QSKIP("a lock of flock() is Linux's; Windows instances take turns by a mutex (tst_inplacebackup)");
#else
    QFETCH(bool, released);
    WindowFixture f;
    QVERIFY(f.exposed());
    const QByteArray old("strokes");
    f.form->CurrentFile = f.writeLog(u"a.nylg"_s, old);
    // A flock() lock belongs to the open file description, not to the process. This separate
    // open() therefore stands in the way of the repair just as another program's would, though
    // both run in one process.
    const int locked = ::open(QFile::encodeName(f.form->CurrentFile).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(locked >= 0);
    QCOMPARE(::flock(locked, LOCK_EX), 0);
    // Closing the descriptor lets the lock go, so in the row where it is kept it lasts through
    // every check below.
    const auto unlock = qScopeGuard([&] { ::close(locked); });
    // With no delay the progress window is up well before the timer below looks for it at 200 ms.
    // With the usual 1000 ms it would not be there yet and `shown` would stay empty.
    ProgressWindow::setDefaultDelay(std::chrono::milliseconds(0));
    const auto delay = qScopeGuard([] { ProgressWindow::setDefaultDelay(std::chrono::milliseconds(1000)); });

    // Runs from inside the wait, as soon as the progress window handles events.
    QString shown;
    QTimer::singleShot(200, f.form.get(), [&] {
        // Looked up while the wait is on, since the window is gone once the click returns. If
        // there is no modal progress window, `shown` stays empty and the comparison below fails.
        if (auto *progress = qobject_cast<QProgressDialog *>(QApplication::activeModalWidget()))
            shown = progress->labelText();
        if (released)
            ::flock(locked, LOCK_UN);
    });
    // Returns when the repair is done or the wait has been given up, so the outcome can be checked
    // straight away.
    QTest::mouseClick(f.form->btnPut, Qt::LeftButton);

    QCOMPARE(shown, u"同じファイルを修正中の他のzevedを待っています…"_s);
    if (released) {
        QCOMPARE(WindowFixture::read(f.form->CurrentFile), headerBlock(900, 1200, 6000, 1) + old);
        QCOMPARE(f.dialogs.calls, (QList<Call>{RecordingDialogs::beep(zeved::Beep::Information),
                                               RecordingDialogs::message(Repaired)}));
    } else {
        // A refused log must be untouched: the wait for the lock comes before the first write to
        // it.
        QCOMPARE(WindowFixture::read(f.form->CurrentFile), old);
        QCOMPARE(f.dialogs.calls, QList<Call>{RecordingDialogs::error(
                                      u"ファイル %1 を作成できません."_s.arg(f.form->CurrentFile))});
    }
#endif
}

void TestMainWindow::openSelectsAnyChosenPath()
{
    WindowFixture f;
    QVERIFY(f.exposed());
    // Neither the extension nor the file's existence is checked on Open.
    const QString chosen = f.logPath(u"notes.txt"_s);
    f.dialogs.openFileAnswer = chosen;

    f.form->Open->trigger();

    QCOMPARE(f.dialogs.calls, QList<Call>{RecordingDialogs::openFile(QString())});
    QCOMPARE(f.dialogs.lastFilterName, u"ぬゆ絵チャットログファイル"_s);
    // The chosen notes.txt matches neither pattern, yet it is accepted: the filter narrows what
    // the dialog lists, not what may be selected.
    QCOMPARE(f.dialogs.lastPatterns, u"*.tmp;*.nylg"_s);
    QCOMPARE(f.form->CurrentFile, chosen);
    QCOMPARE(f.form->lblFile->text(), QDir::toNativeSeparators(chosen));

    // Emptied so that the comparison below sees what OK did and not the open dialog as well.
    f.dialogs.calls.clear();
    QTest::mouseClick(f.form->btnPut, Qt::LeftButton);
    QCOMPARE(f.dialogs.calls,
             QList<Call>{RecordingDialogs::error(u"ファイル %1 は開けません."_s.arg(QDir::toNativeSeparators(chosen)))});
}

void TestMainWindow::openStartsFromTheLastChosenPath()
{
    WindowFixture f;
    const QString first = f.writeLog(u"a.nylg"_s, "a");
    const QString second = f.writeLog(u"b.tmp"_s, "b");
    f.dialogs.openFileAnswer = first;
    f.form->Open->trigger();
    f.dialogs.openFileAnswer = second;
    f.form->Open->trigger();

    // Each call records the path the dialog started from, not the one chosen: the first starts
    // from nothing, the second from the first choice.
    QCOMPARE(f.dialogs.calls,
             (QList<Call>{RecordingDialogs::openFile(QString()), RecordingDialogs::openFile(first)}));
    // The label names the one selected file, never a string of several paths.
    QCOMPARE(f.form->lblFile->text(), QDir::toNativeSeparators(second));
    QCOMPARE(f.form->CurrentFile, second);
}

void TestMainWindow::cancelledOpenChangesNothing()
{
    WindowFixture f;
    const QString selected = f.writeLog(u"a.nylg"_s, "a");
    f.form->CurrentFile = selected;
    f.form->lblFile->setText(QDir::toNativeSeparators(selected));
    f.dialogs.openFileAnswer.reset();

    f.form->Open->trigger();

    QCOMPARE(f.form->CurrentFile, selected);
    QCOMPARE(f.form->lblFile->text(), QDir::toNativeSeparators(selected));
}

// `underlined` holds positions in the shown text, after the ampersands have been taken out. In
// "a&b&c.nylg" the shown text is "abc.nylg", with b at 1 and c at 2. In "&&&x.nylg" the first two
// make one ampersand at 0, and the third underlines the x at 1.
void TestMainWindow::labelShowsAnAmpersandAsWindowLabelsDo_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QList<qsizetype>>("underlined");

    QTest::newRow("no ampersand") << u"ぬゆ絵チャット 雑談部屋.nylg"_s << u"ぬゆ絵チャット 雑談部屋.nylg"_s
                                  << QList<qsizetype>{};
    QTest::newRow("an ampersand underlines the blank after it")
        << u"ぬゆ絵チャット & 雑談部屋.nylg"_s << u"ぬゆ絵チャット  雑談部屋.nylg"_s << QList<qsizetype>{8};
    QTest::newRow("an ampersand underlines the letter after it")
        << u"R&D.nylg"_s << u"RD.nylg"_s << QList<qsizetype>{1};
    QTest::newRow("a doubled ampersand shows one")
        << u"R&&D.nylg"_s << u"R&D.nylg"_s << QList<qsizetype>{};
    QTest::newRow("a doubled one, then one that underlines")
        << u"&&&x.nylg"_s << u"&x.nylg"_s << QList<qsizetype>{1};
    QTest::newRow("each single one underlines")
        << u"a&b&c.nylg"_s << u"abc.nylg"_s << QList<qsizetype>{1, 2};
    QTest::newRow("a last lone one shows nothing") << u"a.nylg&"_s << u"a.nylg"_s << QList<qsizetype>{};
}

void TestMainWindow::labelShowsAnAmpersandAsWindowLabelsDo()
{
    QFETCH(QString, name);
    QFETCH(QString, shown);
    QFETCH(QList<qsizetype>, underlined);

    WindowFixture f;
    QVERIFY(f.exposed());
    // In a folder whose own name has no ampersand, the path shows on one line.
    f.dialogs.openFileAnswer = u"/x/"_s + name;
    f.form->Open->trigger();
    QLabel *label = f.form->lblFile;
    const QString text = QDir::toNativeSeparators(u"/x/"_s + name);
    QCOMPARE(label->text(), text);

    const QString shownPath = QDir::toNativeSeparators(u"/x/"_s) + shown;
    // The table counts from the start of the file name, while the label shows "/x/" before it: the
    // D of "R&D.nylg" moves from 1 to 4.
    for (qsizetype &at : underlined)
        at += 3;
    const WrapLabel::Shown seen = WrapLabel::shownText(text);
    QCOMPARE(seen.text, shownPath);
    QCOMPARE(seen.underlined, underlined);
    const auto lines = WrapLabel::layoutLines(text, label->font(), label->contentsRect().size());
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines.first().text, shownPath);
    QCOMPARE(lines.first().underlined, underlined);

    // Window labels: Qt's own text drawing for a label with a buddy takes as
    // much room for the text as for what is shown.
    const QFontMetrics metrics(label->font());
    QCOMPARE(metrics.size(Qt::TextSingleLine | Qt::TextShowMnemonic, text).width(),
             metrics.size(Qt::TextSingleLine, shownPath).width());
    // Assistive technology reads what is shown.
    QCOMPARE(QAccessible::queryAccessibleInterface(label)->text(QAccessible::Name), shownPath);

    // Drawn: the label differs from one showing the same characters without
    // underlines only below the underlined characters' baseline.
    const QImage drawn = label->grab().toImage();
    // Each shown ampersand is doubled again, so the label displays the same characters with no
    // underline. Left single, it would vanish and underline its neighbour.
    label->setText(QString(shownPath).replace(u"&"_s, u"&&"_s));
    const QImage plain = label->grab().toImage();
    const int baseline = label->contentsRect().top() + metrics.ascent();
    QRegion expected;
    for (const qsizetype at : underlined) {
        const int left = label->contentsRect().left() + metrics.horizontalAdvance(shownPath.left(at));
        // One pixel is allowed on either side of the character for rounding: one that starts at x
        // = 40 and is 12 px wide gives a rectangle from 39 to 52. It reaches down from the
        // baseline, so a change in the letters themselves falls outside and fails.
        expected += QRect(left - 1, baseline, metrics.horizontalAdvance(shownPath.at(at)) + 2,
                          metrics.descent() + 1);
    }
    int differing = 0;
    for (int y = 0; y < drawn.height(); ++y) {
        for (int x = 0; x < drawn.width(); ++x) {
            if (drawn.pixel(x, y) != plain.pixel(x, y)) {
                ++differing;
                QVERIFY2(expected.contains(QPoint(x, y)), qPrintable(u"%1,%2"_s.arg(x).arg(y)));
            }
        }
    }
    // Names without an underline must give identical images, and names with one must differ
    // somewhere. Without this, a label that draws no underline at all would pass the loop above.
    QCOMPARE(differing > 0, !underlined.isEmpty());
}

void TestMainWindow::labelTakesNoKeyFromTheWindow()
{
    WindowFixture f;
    QVERIFY(f.exposed());
    // "&Z" would make Alt+Z the label's if it took shortcuts: the key of Open
    // on Japanese systems.
    f.dialogs.openFileAnswer = u"/x/&Zatsudan.nylg"_s;
    f.form->Open->trigger();
    int shortcutEvents = 0;
    struct ShortcutCounter : QObject
    {
        int &count;
        explicit ShortcutCounter(int &c) : count(c) {}
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == QEvent::Shortcut)
                ++count;
            // False lets the event go on to the label: the filter counts without changing what
            // would have happened.
            return false;
        }
    } counter(shortcutEvents);
    f.form->lblFile->installEventFilter(&counter);
    // Drops the call made by the trigger above, so that what remains comes from Alt+Z alone. The
    // answer is then reset so that a dialog opened by the key counts as cancelled.
    f.dialogs.calls.clear();
    f.dialogs.openFileAnswer.reset();

    QTest::keyClick(f.form.get(), Qt::Key_Z, Qt::AltModifier);

    QCOMPARE(shortcutEvents, 0);
    if (usesJapaneseLocale())
        QCOMPARE(f.dialogs.calls, QList<Call>{RecordingDialogs::openFile(u"/x/&Zatsudan.nylg"_s)});
    else
        QVERIFY(f.dialogs.calls.isEmpty());
}

// None of the paths has a blank, so lines must break inside a name or after a separator. Without
// wrapping they are 17, 87 and 129 characters long, for a label of 349 by 37 px.
void TestMainWindow::longPathsWrapInsideTheLabel_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("fits");

    QTest::newRow("short") << u"/home/user/a.nylg"_s << true;
    QTest::newRow("three lines without a blank")
        << u"/home/user/"_s + u"ぬゆ絵チャットのログ/"_s.repeated(6) + u"y_g_q.nylg"_s << true;
    QTest::newRow("longer than three lines")
        << u"/home/user/"_s + u"とても長いフォルダの名前/"_s.repeated(8) + u"最後のログ_123.nylg"_s << false;
}

void TestMainWindow::longPathsWrapInsideTheLabel()
{
    QFETCH(QString, path);
    QFETCH(bool, fits);

    WindowFixture f;
    QLabel *label = f.form->lblFile;
    // The layout is asked for directly with the label's font and box. The label's own text is not
    // set, so the lines checked are those for `path` alone.
    const auto lines = WrapLabel::layoutLines(path, label->font(), label->contentsRect().size());

    QVERIFY(!lines.isEmpty());
    // The short path may take fewer lines. The other two must fill exactly three, the longest one
    // included, which is shortened instead of running on to a fourth.
    if (QTest::currentDataTag() != QByteArrayLiteral("short"))
        QCOMPARE(lines.size(), 3);
    const QFontMetricsF metrics(label->font());
    // Every line drawn is whole: none is cut off at the bottom of the box.
    QVERIFY(lines.last().y + metrics.height() <= label->contentsRect().height() + 0.5);
    // The half pixel here and above absorbs the fractions of QFontMetricsF against a box measured
    // in whole pixels.
    for (const auto &line : lines)
        QVERIFY(metrics.horizontalAdvance(line.text) <= label->contentsRect().width() + 0.5);
    QString shown;
    for (const auto &line : lines)
        shown += line.text;
    // Joined without separators, the lines must give back the path itself, so a break may neither
    // drop nor add a character.
    if (fits) {
        QCOMPARE(shown, path);
    } else {
        // What cannot be shown is marked, and the file's own name stays visible.
        QVERIFY(shown.contains(u"…"_s));
        QVERIFY(shown.endsWith(u"最後のログ_123.nylg"_s));
    }
}

// Supplies main() with a QApplication, which widgets need. The moc file is included below because
// a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestMainWindow)
#include "tst_tform1.moc"
