/*
 * Drives the SpinEdit number field with the key, mouse, wheel, clipboard, focus and input-method
 * events a user would cause, then compares its text, value, focus and count of refusal signals
 * with what is expected. Tables built by the _data functions feed the functions of the same name,
 * one row per run, and small helpers turn a row into events. Cases about keys or focus first show
 * a real window or dialog, because focus only settles in a window on the screen. Two things
 * outlast a case: the default locale, which cleanup restores, and the clipboard, which is left as
 * the case set it.
 */
#include "SpinEdit.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDialog>
#include <QInputMethodEvent>
#include <QInputMethodQueryEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimerEvent>
#include <QToolButton>
#include <QWheelEvent>

#include <algorithm>
#include <limits>
#include <optional>

using namespace Qt::StringLiterals;

namespace {

// Larger than the 32-bit maximum of 2147483647, so a qint32 cannot hold it. The tables expect such
// text to count as unreadable and give the minimum, not to be cut down to the maximum.
const QString elevenNines = u"99999999999"_s;

// A window laid out like the program's: a button, the field under test, and a
// second field after it in the tab order. The label's mnemonic (Alt+F) leads
// to the field under test.
struct TestWindow
{
    // Parent of the widgets below, which it deletes when the struct goes out of scope. The
    // pointers therefore own nothing and must not be deleted or used after the struct is gone.
    QWidget window;
    QPushButton *button;
    SpinEdit *field;
    SpinEdit *other;
    QLabel *label;

    // Qt's default tab order follows the order in which child widgets are created: button, field,
    // other. The label takes no focus itself. The Tab and Backtab cases rely on this order, so a
    // new focusable widget must not be created in between.
    TestWindow(qint32 minimum, qint32 maximum)
    {
        window.setWindowTitle(u"SpinEdit test window"_s);
        window.resize(200, 130);
        button = new QPushButton(u"OK"_s, &window);
        button->setGeometry(8, 96, 75, 25);
        label = new QLabel(u"&Field"_s, &window);
        label->setGeometry(140, 8, 50, 21);
        field = new SpinEdit(&window);
        field->setGeometry(8, 8, 121, 21);
        field->setRange(minimum, maximum);
        // Without a buddy the & in the label's text would lead nowhere; with it, Alt+F puts the
        // focus in the field.
        label->setBuddy(field);
        other = new SpinEdit(&window);
        other->setGeometry(8, 48, 121, 21);
        other->setRange(0, 100);
        // A known start value inside 0 to 100: one step up must show 6, which the case that clicks
        // this field's arrow relies on.
        other->setValue(5);
    }

    // Exposure and activation are both granted by the window system some time after they are asked
    // for, so each is waited for in turn. False means one of them did not come within Qt's default
    // time; callers wrap the call in QVERIFY and stop there.
    bool showActive()
    {
        window.show();
        if (!QTest::qWaitForWindowExposed(&window))
            return false;
        window.activateWindow();
        return QTest::qWaitForWindowActive(&window);
    }
};

// Types text the way a keyboard would: one key event per character. QTest's
// keyClicks cannot send non-ASCII text, so every character goes through
// sendKeyEvent, with the key code a keyboard would give for ASCII.
void type(QWidget *widget, const QString &text, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        QString character(text[i]);
        // A character outside the BMP takes two UTF-16 units. Both go into one key event, so
        // U+1F600 counts as one typed character and is expected to cause one refusal, not two.
        if (text[i].isHighSurrogate() && i + 1 < text.size())
            character += text[++i];
        const char16_t c = character.front().unicode();
        // Qt's key codes for ASCII letters are those of the capitals, so both a and A become
        // Key_A. A space fails the first comparison and is sent as Key_unknown, as is anything
        // from 0x7f up; the text of the event still carries the character.
        const Qt::Key key = c > u' ' && c < 0x7f ? Qt::Key(QChar(c).toUpper().unicode()) : Qt::Key_unknown;
        QTest::sendKeyEvent(QTest::Click, widget, key, character, modifiers);
    }
}

// Puts the field's text in place as a user would: typed when the keyboard can
// type it, otherwise as a paste would bring it.
void enterText(SpinEdit *field, const QString &text)
{
    // Emptied first, as typing would otherwise add to the text that is already there.
    field->setText(QString());
    // For an empty string all_of is true, so nothing is typed and the field stays empty, which is
    // what the row for an emptied height needs. Text such as abc or 1.5 takes the other way in:
    // letters are refused at the keyboard, and whether a point is accepted depends on the locale.
    const bool typeable = std::all_of(text.cbegin(), text.cend(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || c == u'+' || c == u'-';
    });
    if (typeable)
        QTest::keyClicks(field->editor(), text);
    else
        field->setText(text);
}

// Records key presses that reach a widget, i.e. were not kept by its child.
class KeyRecorder : public QObject
{
public:
    // Key codes in the order the presses arrived; releases are left out.
    QList<int> keys;

protected:
    // Returns false so that the watched widget still handles the event as usual. Installed on a
    // dialog, it sees the presses that the focused child ignored, since Qt passes an ignored key
    // press on to the parent.
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress)
            keys.append(static_cast<QKeyEvent *>(event)->key());
        return false;
    }
};

// Whether the platform's clipboard now holds `text`: some keep none.
bool putOnClipboard(const QString &text)
{
    // Read back after writing, because setting the text reports no failure. Callers skip their
    // case on false, and on true the text stays on the clipboard for the paste that follows.
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->setText(text);
    return clipboard->text() == text;
}

// The angle is in eighths of a degree, as Qt counts it, so 120 is one notch of a common mouse
// wheel and a positive value turns away from the user. The event is delivered before the function
// returns.
void sendWheel(QWidget *widget, int angle)
{
    const QPointF position = QPointF(widget->rect().center());
    QWheelEvent wheel(position, widget->mapToGlobal(position), QPoint(), QPoint(0, angle),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(widget, &wheel);
}

// A timer the event loop runs for an object: the object it is delivered to, its
// id and its interval.
struct RunningTimer
{
    // Only refers to the object; a record must not be run out after its owner is deleted.
    QObject *owner;
    int id;
    int intervalMs;

    // Compares owner, id and interval together. The searches in startedSince and the check that no
    // timer is left over both depend on it.
    bool operator==(const RunningTimer &) const = default;
};

// The timers running for `object` and every object under it.
QList<RunningTimer> timersUnder(QObject *object)
{
    // Timers are registered with the dispatcher of the thread an object lives in, so that one is
    // asked, not simply the caller's.
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance(object->thread());
    QObjectList objects = object->findChildren<QObject *>();
    // findChildren goes down through all levels but leaves out the object itself, which may well
    // be the one that owns the timer.
    objects.prepend(object);
    QList<RunningTimer> timers;
    // Newer Qt versions describe timers with another type; this one still answers.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    for (QObject *owner : std::as_const(objects)) {
        const auto registered = dispatcher->registeredTimers(owner);
        for (const auto &timer : registered)
            timers.append({owner, timer.timerId, timer.interval});
    }
    QT_WARNING_POP
    return timers;
}

// The one timer running under `object` that was not among `earlier`; none if
// there is no such timer or more than one.
std::optional<RunningTimer> startedSince(QObject *object, const QList<RunningTimer> &earlier)
{
    // Takes the timers running now and drops those already known. A timer started again under its
    // old id still shows up, as long as it was not in the earlier list.
    QList<RunningTimer> started = timersUnder(object);
    started.removeIf([&](const RunningTimer &timer) { return earlier.contains(timer); });
    // With two new timers it would be unclear which one paces the steps, so the caller gets
    // nothing and fails with a message instead of running out the wrong one.
    if (started.size() != 1)
        return std::nullopt;
    return started.front();
}

// Runs out a timer now, as the event loop does once its interval has passed,
// without waiting for it.
void runOut(const RunningTimer &timer)
{
    // The event is sent straight to the owner, so its reaction is complete when this returns. The
    // dispatcher's own countdown is not touched: whether the timer stops, goes on or is replaced
    // is up to the owner's handling of the event.
    QTimerEvent event(timer.id);
    QCoreApplication::sendEvent(timer.owner, &event);
}

// The row tables pick the input by these values: a key sent to the editor, or a click on one of
// the two arrow buttons.
enum class Action { UpKey, DownKey, UpArrow, DownArrow };

enum class PasteBy { CtrlV, ShiftInsert, ContextMenu };

enum class Entry { TabFromButton, BacktabFromNextField, LabelMnemonic };

// The ways in which the focus can go from the field. The first six end in another control of the
// same window and are expected to apply the range; clearing the focus and opening a popup are not.
enum class Leaving {
    TabKey,
    BacktabKey,
    ClickOnButton,
    ClickIntoOtherField,
    LabelMnemonicOfOtherControl,
    ProgramMovesFocus,
    FocusCleared,
    PopupMenu,
    FocusMovedWith, // with the reason in the row
};

} // namespace

// Test data columns can hold only types known to Qt's meta-type system. The macro specialises a
// template in the global namespace, so these lines have to stand outside the unnamed namespace
// that holds the enums.
Q_DECLARE_METATYPE(Action)
Q_DECLARE_METATYPE(PasteBy)
Q_DECLARE_METATYPE(Entry)
Q_DECLARE_METATYPE(Leaving)

class TestSpinEdit : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test finds these slots by name: initTestCase runs once before all others, cleanup after
    // every single row of a test, and a slot ending in _data before the test it is named after.
    void initTestCase();
    void cleanup();

    void readingValue_data();
    void readingValue();
    void setValueBringsIntoRange_data();
    void setValueBringsIntoRange();
    void setRangeLeavesTextAlone();

    void stepping_data();
    void stepping();
    void upAndDownStepWithAnyModifier_data();
    void upAndDownStepWithAnyModifier();
    void pageKeysAndWheelDoNotStep_data();
    void pageKeysAndWheelDoNotStep();
    void holdingArrowRepeats_data();
    void holdingArrowRepeats();
    void holdingKeyRepeats_data();
    void holdingKeyRepeats();
    void arrowOfAnotherFieldBringsThisOneIntoRange();

    void typedCharacters_data();
    void typedCharacters();
    void editingKeys_data();
    void editingKeys();
    void enterIsRefusedAndKeptFromWindow_data();
    void enterIsRefusedAndKeptFromWindow();
    void escapeReachesWindow();
    void pasteIsNotFiltered_data();
    void pasteIsNotFiltered();
    void pasteEndsAtTheFirstLineBreak_data();
    void pasteEndsAtTheFirstLineBreak();
    void cutAndCopy();
    void inputMethodIsSwitchedOff();
    void inputMethodCommit_data();
    void inputMethodCommit();

    void leavingBringsReadableValueIntoRange_data();
    void leavingBringsReadableValueIntoRange();
    void waysOfLeaving_data();
    void waysOfLeaving();
    void switchingWindowsKeepsTypedText();
    void keyboardEntrySelectsAll_data();
    void keyboardEntrySelectsAll();
    void tabOrderThroughSeveralFields();

    void fitsItsPlaceInTheWindow();
    void dropsGoToTheWindow();

private:
    // The default locale in force before any test ran. It is a copy, so later calls of setDefault
    // do not change it.
    QLocale m_startLocale;
};

void TestSpinEdit::initTestCase()
{
    m_startLocale = QLocale();
}

void TestSpinEdit::cleanup()
{
    // Comes before the check at the end, which returns from the function when it fails. Otherwise
    // one failing case would leave its locale to the next ones.
    QLocale::setDefault(m_startLocale);
    QStringList stray;
    const QWidgetList topLevels = QApplication::topLevelWidgets();
    for (QWidget *widget : topLevels) {
        if (widget->isVisible()) {
            stray.append(QString::fromLatin1(widget->metaObject()->className()) + u' '
                         + widget->windowTitle());
            // Closed even though the case is about to be reported as failed, so that a window left
            // open cannot take the focus from later cases. Windows that live on a test's stack are
            // already gone here; what shows up is mostly something such as a menu.
            widget->close();
        }
    }
    QVERIFY2(stray.isEmpty(), qPrintable(u"windows left visible: "_s + stray.join(u", "_s)));
}

// The rows spell out what counts as a number: leading blanks, at most one sign, then ASCII digits
// up to the end of the text, with a result that fits 32 bits. Anything else reads as the minimum
// of the range.
void TestSpinEdit::readingValue_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint32>("minimum");
    QTest::addColumn<qint32>("maximum");
    QTest::addColumn<qint32>("expected");

    const qint32 min32 = std::numeric_limits<qint32>::min();
    const qint32 max32 = std::numeric_limits<qint32>::max();

    QTest::newRow("plain number") << u"42"_s << 0 << 100 << 42;
    QTest::newRow("leading zeros") << u"007"_s << 0 << 100 << 7;
    QTest::newRow("many leading zeros") << u"000000000000000000012"_s << 0 << 100 << 12;
    QTest::newRow("minus zero") << u"-0"_s << -5 << 5 << 0;
    QTest::newRow("plus sign") << u"+5"_s << 0 << 100 << 5;
    QTest::newRow("negative") << u"-17"_s << -100 << 100 << -17;
    QTest::newRow("leading spaces") << u"  42"_s << 0 << 100 << 42;
    QTest::newRow("leading tab and space before sign") << u"\t -3"_s << -5 << 5 << -3;

    // From here on the text is unreadable and the expected value is the minimum, whatever digits
    // it contains: 12a gives 0 in the range 0 to 100, not 12.
    QTest::newRow("empty") << QString() << 1 << 9 << 1;
    QTest::newRow("empty, negative minimum") << QString() << -5 << 5 << -5;
    QTest::newRow("only blanks") << u" \t "_s << 3 << 9 << 3;
    QTest::newRow("lone minus") << u"-"_s << 1 << 9 << 1;
    QTest::newRow("lone plus") << u"+"_s << 1 << 9 << 1;
    QTest::newRow("two signs") << u"+-5"_s << 0 << 9 << 0;
    QTest::newRow("blank after sign") << u"- 5"_s << 0 << 9 << 0;
    QTest::newRow("decimal") << u"1.5"_s << 1 << 9 << 1;
    QTest::newRow("decimal comma") << u"1,5"_s << 1 << 9 << 1;
    QTest::newRow("letters") << u"abc"_s << 2 << 9 << 2;
    QTest::newRow("trailing junk") << u"12a"_s << 0 << 100 << 0;
    QTest::newRow("trailing blank") << u"12 "_s << 0 << 100 << 0;
    QTest::newRow("inner blank") << u"1 2"_s << 0 << 100 << 0;
    QTest::newRow("exponent") << u"1e3"_s << 0 << 10000 << 0;
    QTest::newRow("full-width digits") << u"１２"_s << 0 << 100 << 0;
    QTest::newRow("Arabic-Indic digit") << u"٣"_s << 0 << 100 << 0;
    // The escape takes exactly four hexadecimal digits, so this is U+2212 followed by the digit 5.
    // It looks like -5, but the expected -9 shows that only the ASCII hyphen is taken as a minus.
    QTest::newRow("minus sign character") << u"\u22125"_s << -9 << 9 << -9;
    QTest::newRow("dollar hexadecimal") << u"$10"_s << 0 << 100 << 0;
    QTest::newRow("0x hexadecimal") << u"0x10"_s << 0 << 100 << 0;
    QTest::newRow("x hexadecimal") << u"x10"_s << 0 << 100 << 0;

    QTest::newRow("largest 32-bit") << u"2147483647"_s << 0 << max32 << max32;
    QTest::newRow("smallest 32-bit") << u"-2147483648"_s << min32 << 0 << min32;
    // Overflow is not cut down to the nearest limit: with a maximum of 2147483647, the text
    // 2147483648 gives 0, the minimum.
    QTest::newRow("one past largest") << u"2147483648"_s << 0 << max32 << 0;
    QTest::newRow("one past smallest") << u"-2147483649"_s << -1 << 0 << -1;
    QTest::newRow("eleven nines") << elevenNines << 0 << max32 << 0;
    QTest::newRow("plus one past largest") << u"+2147483648"_s << 0 << max32 << 0;

    // Reading does not apply the range. A readable 99 in a field from 1 to 9 is reported as 99;
    // stepping, setValue and leaving the field are what bring it back to 9.
    QTest::newRow("above range, read as typed") << u"99"_s << 1 << 9 << 99;
    QTest::newRow("below range, read as typed") << u"-3"_s << 1 << 9 << -3;
}

void TestSpinEdit::readingValue()
{
    QFETCH(QString, text);
    QFETCH(qint32, minimum);
    QFETCH(qint32, maximum);
    QFETCH(qint32, expected);

    // Has no window and is never shown, so no focus change can rewrite the text between setting
    // and reading it.
    SpinEdit field;
    field.setRange(minimum, maximum);
    field.setText(text);
    QCOMPARE(field.value(), expected);
    // Reading leaves the text as it was.
    QCOMPARE(field.text(), text);
}

// Values outside the range end at the nearer limit: in 1 to 9, 99 becomes 9 and -3 becomes 1; in
// -10 to -5, 0 becomes -5.
void TestSpinEdit::setValueBringsIntoRange_data()
{
    QTest::addColumn<qint32>("minimum");
    QTest::addColumn<qint32>("maximum");
    QTest::addColumn<qint32>("value");
    QTest::addColumn<QString>("expected");

    QTest::newRow("in range") << 1 << 9 << 5 << u"5"_s;
    QTest::newRow("above") << 1 << 9 << 99 << u"9"_s;
    QTest::newRow("below") << 1 << 9 << -3 << u"1"_s;
    QTest::newRow("negative range") << -10 << -5 << 0 << u"-5"_s;
    // With the range as wide as qint32 itself, both ends must come through unchanged, so the
    // limiting must not compute anything that leaves 32 bits.
    QTest::newRow("whole 32-bit range, largest")
        << std::numeric_limits<qint32>::min() << std::numeric_limits<qint32>::max()
        << std::numeric_limits<qint32>::max() << u"2147483647"_s;
    QTest::newRow("whole 32-bit range, smallest")
        << std::numeric_limits<qint32>::min() << std::numeric_limits<qint32>::max()
        << std::numeric_limits<qint32>::min() << u"-2147483648"_s;
}

void TestSpinEdit::setValueBringsIntoRange()
{
    QFETCH(qint32, minimum);
    QFETCH(qint32, maximum);
    QFETCH(qint32, value);
    QFETCH(QString, expected);

    SpinEdit field;
    // Must come before setValue, which applies the range in force at that moment; a later setRange
    // does not touch the text.
    field.setRange(minimum, maximum);
    field.setValue(value);
    QCOMPARE(field.text(), expected);
}

void TestSpinEdit::setRangeLeavesTextAlone()
{
    SpinEdit field;
    // The text is set before the range here, the other way round from the cases above, so that 99
    // is already in place when the range shrinks to 1 to 9.
    field.setText(u"99"_s);
    field.setRange(1, 9);
    QCOMPARE(field.text(), u"99"_s);
    QCOMPARE(field.value(), 99);

    // A maximum below the minimum leaves the minimum as the only value.
    field.setRange(5, 1);
    QCOMPARE(field.minimum(), 5);
    QCOMPARE(field.maximum(), 5);
    field.setValue(0);
    QCOMPARE(field.text(), u"5"_s);
}

// A step reads the value, adds or subtracts one and then brings the result into the range. So 99
// in 1 to 9 goes up to 100 and ends at 9, and -3 goes up to -2 and ends at 1. Unreadable text
// starts from the minimum: empty text in 1 to 9 steps up to 2.
void TestSpinEdit::stepping_data()
{
    QTest::addColumn<qint32>("minimum");
    QTest::addColumn<qint32>("maximum");
    QTest::addColumn<QString>("text");
    QTest::addColumn<Action>("action");
    QTest::addColumn<QString>("expected");

    const qint32 max32 = std::numeric_limits<qint32>::max();
    const qint32 min32 = std::numeric_limits<qint32>::min();

    for (const Action action : {Action::UpKey, Action::UpArrow}) {
        const char *how = action == Action::UpKey ? "Up key" : "up arrow";
        // The return type is written out because plain deduction would drop the reference and
        // return a copy, while the values that follow have to be streamed into the row Qt Test
        // keeps.
        const auto row = [how](const char *what) -> QTestData & {
            return QTest::addRow("%s: %s", how, what);
        };
        row("empty quality field") << 1 << 9 << QString() << action << u"2"_s;
        row("in range") << 1 << 9 << u"5"_s << action << u"6"_s;
        row("at maximum") << 1 << 9 << u"9"_s << action << u"9"_s;
        row("typed above range") << 1 << 9 << u"99"_s << action << u"9"_s;
        row("typed below range") << 1 << 9 << u"-3"_s << action << u"1"_s;
        // One more than this does not fit 32 bits, so the step has to stop at the limit instead of
        // wrapping round to a negative number.
        row("at 32-bit maximum") << 0 << max32 << u"2147483647"_s << action << u"2147483647"_s;
        row("eleven nines read as minimum") << 0 << max32 << elevenNines << action << u"1"_s;
        row("letters read as minimum") << 0 << 65536 << u"abc"_s << action << u"1"_s;
        row("leading zeros") << 0 << 100 << u"007"_s << action << u"8"_s;
        row("leading blank") << 0 << 100 << u" 42"_s << action << u"43"_s;
    }
    for (const Action action : {Action::DownKey, Action::DownArrow}) {
        const char *how = action == Action::DownKey ? "Down key" : "down arrow";
        const auto row = [how](const char *what) -> QTestData & {
            return QTest::addRow("%s: %s", how, what);
        };
        // The empty text reads as 1, one less is 0, and the range brings it back to 1; on the way
        // up the same text gives 2.
        row("empty quality field") << 1 << 9 << QString() << action << u"1"_s;
        row("in range") << 1 << 9 << u"5"_s << action << u"4"_s;
        row("typed above range") << 1 << 9 << u"99"_s << action << u"9"_s;
        row("at 32-bit minimum") << min32 << 0 << u"-2147483648"_s << action << u"-2147483648"_s;
        // The text is written anew from the number, so the plus sign is gone after a step, just as
        // 007 steps up to a plain 8.
        row("plus sign") << 0 << 100 << u"+5"_s << action << u"4"_s;
        row("decimal read as minimum") << 1 << 9 << u"1.5"_s << action << u"1"_s;
    }
}

void TestSpinEdit::stepping()
{
    QFETCH(qint32, minimum);
    QFETCH(qint32, maximum);
    QFETCH(QString, text);
    QFETCH(Action, action);
    QFETCH(QString, expected);

    TestWindow w(minimum, maximum);
    QVERIFY(w.showActive());
    // The focus starts on the button. This lets the arrow rows prove that a click brings it to the
    // field, and keeps an out-of-range text such as 99 from being corrected by a focus change
    // before the step.
    w.button->setFocus();
    w.field->setText(text);
    QSignalSpy refused(w.field, &SpinEdit::inputRefused);

    switch (action) {
    case Action::UpKey:
    case Action::DownKey:
        w.field->setFocus(Qt::MouseFocusReason);
        QTest::keyClick(w.field->editor(), action == Action::UpKey ? Qt::Key_Up : Qt::Key_Down);
        break;
    case Action::UpArrow:
    case Action::DownArrow: {
        QToolButton *arrow = action == Action::UpArrow ? w.field->upButton() : w.field->downButton();
        // Press and release in one go, so the step comes from the press and the arrow is let go
        // before it can repeat.
        QTest::mouseClick(arrow, Qt::LeftButton, Qt::NoModifier, arrow->rect().center());
        break;
    }
    }

    QCOMPARE(w.field->text(), expected);
    // A step that changes nothing, such as up at the maximum, is not a refusal and must stay
    // silent.
    QCOMPARE(refused.count(), 0);
    // The arrows hand the keyboard focus to the field rather than keep it.
    QVERIFY(w.field->editor()->hasFocus());
}

void TestSpinEdit::upAndDownStepWithAnyModifier_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<QString>("expected");

    // Each entry gives two rows starting from 5, so Up must always show 6 and Down 4. The keypad
    // flag is what Qt sets for the arrow keys of the number block.
    const QList<std::pair<const char *, Qt::KeyboardModifiers>> modifiers = {
        {"Shift", Qt::ShiftModifier},
        {"Ctrl", Qt::ControlModifier},
        {"Alt", Qt::AltModifier},
        {"Ctrl+Shift", Qt::ControlModifier | Qt::ShiftModifier},
        {"keypad", Qt::KeypadModifier},
    };
    for (const auto &[name, held] : modifiers) {
        QTest::addRow("%s+Up", name) << int(Qt::Key_Up) << held << u"6"_s;
        QTest::addRow("%s+Down", name) << int(Qt::Key_Down) << held << u"4"_s;
    }
}

void TestSpinEdit::upAndDownStepWithAnyModifier()
{
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(QString, expected);

    TestWindow w(1, 9);
    QVERIFY(w.showActive());
    w.field->setText(u"5"_s);
    w.field->setFocus(Qt::MouseFocusReason);

    QTest::keyClick(w.field->editor(), Qt::Key(key), modifiers);
    QCOMPARE(w.field->text(), expected);
    // A modified arrow key must not fall through to something that moves the focus.
    QVERIFY(w.field->editor()->hasFocus());
}

// A zero in either column means that this row uses the other one; a row never has both.
void TestSpinEdit::pageKeysAndWheelDoNotStep_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("wheel");

    QTest::newRow("PageUp") << int(Qt::Key_PageUp) << 0;
    QTest::newRow("PageDown") << int(Qt::Key_PageDown) << 0;
    QTest::newRow("wheel up") << 0 << 120;
    QTest::newRow("wheel down") << 0 << -120;
}

void TestSpinEdit::pageKeysAndWheelDoNotStep()
{
    QFETCH(int, key);
    QFETCH(int, wheel);

    TestWindow w(0, 100);
    QVERIFY(w.showActive());
    // The middle of the range, so that a step either way would be seen and not be hidden by a
    // limit.
    w.field->setValue(50);
    w.field->setFocus(Qt::MouseFocusReason);

    if (key)
        QTest::keyClick(w.field->editor(), Qt::Key(key));
    else
        sendWheel(w.field->editor(), wheel);
    QCOMPARE(w.field->text(), u"50"_s);
}

void TestSpinEdit::holdingArrowRepeats_data()
{
    QTest::addColumn<bool>("up");
    QTest::newRow("up arrow") << true;
    QTest::newRow("down arrow") << false;
}

// Checks the repeat of a held arrow in three stages: the step of the press, a longer pause up to
// the second step, then an even pace. Timers are run out by hand for steps two to six, after which
// the real event loop takes over. Waiting earlier would let extra steps in and upset the exact
// counts.
void TestSpinEdit::holdingArrowRepeats()
{
    QFETCH(bool, up);

    TestWindow w(0, 1000);
    QVERIFY(w.showActive());
    // Half-way between 0 and 1000, which leaves far more room in both directions than the steps
    // taken here, so no limit can stop the count.
    w.field->setValue(500);
    QToolButton *arrow = up ? w.field->upButton() : w.field->downButton();
    const int direction = up ? 1 : -1;
    // Multiplying by the direction makes the count positive for both arrows: 497 with the down
    // arrow is (497 - 500) * -1 = 3 steps.
    const auto stepsTaken = [&] { return (w.field->value() - 500) * direction; };
    // The repeat is paced by a timer of the arrow's. The test runs it out by
    // hand instead of waiting for it, so that how fast the machine is does not
    // matter: nothing here lets the event loop run while the steps are counted.
    const QList<RunningTimer> idle = timersUnder(arrow);
    // Looks for what has started since the list was taken before the press. It has to be called
    // again after each run, since the field may use a different timer for the pace than for the
    // pause.
    const auto repeatTimer = [&] { return startedSince(arrow, idle); };

    // Only the press; the button stays down until the release near the end, which is what holding
    // means to the field.
    QTest::mousePress(arrow, Qt::LeftButton, Qt::NoModifier, arrow->rect().center());
    // The press itself steps once, at once.
    QCOMPARE(stepsTaken(), 1);

    // Then a pause before repeating, long enough for a click to step only once.
    std::optional<RunningTimer> timer = repeatTimer();
    QVERIFY2(timer, "holding the arrow started no single timer to repeat the step");
    const int pause = timer->intervalMs;
    QVERIFY2(pause > 150, qPrintable(u"repeating starts %1 ms after the press"_s.arg(pause)));
    // Stands for the end of the pause, and has to give the second step.
    runOut(*timer);
    QCOMPARE(stepsTaken(), 2);

    // After it a steady pace: a step each time the timer runs out, and the
    // timer started again with the same interval every time.
    timer = repeatTimer();
    QVERIFY2(timer, "the first repeat left no timer for the next");
    const int pace = timer->intervalMs;
    // Nowhere near one step per pass of the event loop, yet at least three
    // steps within 700 ms of the press.
    QVERIFY2(pace >= 90, qPrintable(u"a step every %1 ms"_s.arg(pace)));
    // The press is the first step, the end of the pause the second and one pace later the third.
    // With a pause of 400 ms and a pace of 100 ms, for example, the third would come after 500 ms.
    QVERIFY2(pause + pace <= 700, qPrintable(u"the third step %1 ms after the press"_s.arg(pause + pace)));
    // Steps one and two are already taken, so the count starts at 3. The timer is looked up again
    // after each step, which also proves that the repeat does not run dry.
    for (int step = 3; step <= 6; ++step) {
        runOut(*timer);
        QCOMPARE(stepsTaken(), step);
        timer = repeatTimer();
        QVERIFY2(timer, qPrintable(u"no timer after step %1"_s.arg(step)));
        QCOMPARE(timer->intervalMs, pace);
    }

    // The event loop runs the same timer: left to it, the steps go on while
    // the arrow is held. The bound only keeps a broken repeat from hanging.
    QTRY_VERIFY_WITH_TIMEOUT(stepsTaken() >= 8, 30000);

    // Read after the wait, as more than eight steps may have passed by then. No event loop runs
    // between this line and the release.
    const int whileHeld = stepsTaken();
    QTest::mouseRelease(arrow, Qt::LeftButton, Qt::NoModifier, arrow->rect().center());
    // Letting go takes no step of its own and leaves no timer to take one later.
    QCOMPARE(stepsTaken(), whileHeld);
    // The list must equal the one from before the press, so a timer that is merely idle but still
    // registered would be noticed as well.
    QVERIFY2(timersUnder(arrow) == idle, "a timer was left running after the arrow was let go");
    // However long this wait turns out, no step may come during it.
    QTest::qWait(pause + pace);
    QCOMPARE(stepsTaken(), whileHeld);
    QVERIFY(w.field->editor()->hasFocus());
}

void TestSpinEdit::holdingKeyRepeats_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("direction");
    QTest::newRow("Up") << int(Qt::Key_Up) << 1;
    QTest::newRow("Down") << int(Qt::Key_Down) << -1;
}

void TestSpinEdit::holdingKeyRepeats()
{
    QFETCH(int, key);
    QFETCH(int, direction);

    TestWindow w(0, 1000);
    QVERIFY(w.showActive());
    w.field->setValue(500);
    w.field->setFocus(Qt::MouseFocusReason);
    const auto stepsTaken = [&] { return (w.field->value() - 500) * direction; };
    // Builds the key event by hand so that its repeat flag can be set, which tells a key held down
    // from one pressed again. The event is handled before the call returns, so the count can be
    // checked at once.
    const auto send = [&](QEvent::Type type, bool autoRepeat) {
        QKeyEvent event(type, key, Qt::NoModifier, QString(), autoRepeat);
        QApplication::sendEvent(w.field->editor(), &event);
    };

    // The key going down steps once, at once.
    send(QEvent::KeyPress, false);
    QCOMPARE(stepsTaken(), 1);
    // While it is held the keyboard repeats it, on X11 as a release and a press
    // both marked as repeats: every repeated press is one more step.
    for (int repeat = 1; repeat <= 4; ++repeat) {
        // A repeated release comes before each repeated press and must neither step nor end the
        // holding. After four pairs the count is 1 + 4 = 5.
        send(QEvent::KeyRelease, true);
        send(QEvent::KeyPress, true);
        QCOMPARE(stepsTaken(), 1 + repeat);
    }
    // Letting go takes no step.
    send(QEvent::KeyRelease, false);
    QCOMPARE(stepsTaken(), 5);
    QVERIFY(w.field->editor()->hasFocus());
}

// A click on an arrow of another field has two effects that must both happen: the focus leaves
// this field, which turns its 99 into 9, and the other field steps from 5 to 6.
void TestSpinEdit::arrowOfAnotherFieldBringsThisOneIntoRange()
{
    TestWindow w(1, 9);
    QVERIFY(w.showActive());
    w.field->setFocus(Qt::MouseFocusReason);
    enterText(w.field, u"99"_s);

    QToolButton *arrow = w.other->upButton();
    QTest::mouseClick(arrow, Qt::LeftButton, Qt::NoModifier, arrow->rect().center());

    QCOMPARE(w.field->text(), u"9"_s);
    QCOMPARE(w.other->text(), u"6"_s);
    QVERIFY(w.other->editor()->hasFocus());
}

// What is typed is filtered one character at a time: a refused character is left out, counted
// once, and the rest goes in. So 1a2Z leaves 12 and two refusals.
void TestSpinEdit::typedCharacters_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("refusals");

    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QLocale german(QLocale::German, QLocale::Germany);
    const QLocale japanese(QLocale::Japanese, QLocale::Japan);
    const Qt::KeyboardModifiers none = Qt::NoModifier;

    QTest::newRow("digits") << english << u"0123456789"_s << none << u"0123456789"_s << 0;
    // The filter looks at the character, not at its place. A text such as -+5 can be typed
    // although it does not read as a number.
    QTest::newRow("signs") << english << u"-+5"_s << none << u"-+5"_s << 0;
    QTest::newRow("keypad digits") << english << u"42"_s << Qt::KeyboardModifiers(Qt::KeypadModifier)
                                   << u"42"_s << 0;
    QTest::newRow("decimal point, English") << english << u"1.5"_s << none << u"1.5"_s << 0;
    // The one separator let through is the decimal one of the locale. Under English the comma is
    // dropped, which leaves 15, while under German the comma stays and the point is dropped.
    QTest::newRow("comma, English") << english << u"1,5"_s << none << u"15"_s << 1;
    QTest::newRow("decimal comma, German") << german << u"1,5"_s << none << u"1,5"_s << 0;
    QTest::newRow("point, German") << german << u"1.5"_s << none << u"15"_s << 1;
    QTest::newRow("decimal point, Japanese") << japanese << u"1.5"_s << none << u"1.5"_s << 0;

    QTest::newRow("letters between digits") << english << u"1a2Z"_s << none << u"12"_s << 2;
    // Blanks are refused at the keyboard although leading ones are accepted when a text is read;
    // they can still get in by a paste.
    QTest::newRow("space") << english << u" 1 "_s << none << u"1"_s << 2;
    QTest::newRow("hexadecimal marks") << english << u"$x"_s << none << QString() << 2;
    QTest::newRow("other symbols") << english << u"*/=e%"_s << none << QString() << 5;
    QTest::newRow("full-width digit") << japanese << u"１"_s << none << QString() << 1;
    QTest::newRow("full-width minus") << japanese << u"－"_s << none << QString() << 1;
    QTest::newRow("ideographic full stop") << japanese << u"。"_s << none << QString() << 1;
    QTest::newRow("minus sign character") << english << u"\u2212"_s << none << QString() << 1;
    QTest::newRow("Arabic-Indic digit") << english << u"٣"_s << none << QString() << 1;
    QTest::newRow("character outside the BMP") << english << u"\U0001F600"_s << none << QString() << 1;

    // Chords that QLineEdit would still type.
    QTest::newRow("Alt with a letter") << english << u"a"_s << Qt::KeyboardModifiers(Qt::AltModifier)
                                       << QString() << 1;
    // Held modifiers do not get a character past the filter: it is refused and counted like one
    // typed without them.
    QTest::newRow("Ctrl with keypad symbol")
        << english << u"*"_s << Qt::KeyboardModifiers(Qt::ControlModifier | Qt::KeypadModifier)
        << QString() << 1;
    QTest::newRow("Shift with a letter") << english << u"A"_s << Qt::KeyboardModifiers(Qt::ShiftModifier)
                                         << QString() << 1;
}

void TestSpinEdit::typedCharacters()
{
    QFETCH(QLocale, locale);
    QFETCH(QString, typed);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(QString, expected);
    QFETCH(int, refusals);

    // Set before the window is built, so that its widgets start out under this locale. Nothing
    // resets it here; cleanup does, also when a check below fails.
    QLocale::setDefault(locale);
    TestWindow w(0, 100);
    QVERIFY(w.showActive());
    w.field->setText(QString());
    // The reason matters: a QLineEdit entered by Tab, Backtab or a shortcut selects its text,
    // while the mouse reason leaves the cursor where it is.
    w.field->setFocus(Qt::MouseFocusReason);
    QSignalSpy refused(w.field, &SpinEdit::inputRefused);

    type(w.field->editor(), typed, modifiers);
    QCOMPARE(w.field->text(), expected);
    QCOMPARE(refused.count(), refusals);
}

// The keys of a row are pressed one after the other, starting with the cursor at the end of the
// text. Left and Backspace on 123 put the cursor before the 3 and delete the 2, leaving 13.
void TestSpinEdit::editingKeys_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QKeySequence>("keys");
    QTest::addColumn<QString>("expected");

    QTest::newRow("Backspace") << u"123"_s << QKeySequence(Qt::Key_Backspace) << u"12"_s;
    QTest::newRow("Home, Delete") << u"123"_s << QKeySequence(Qt::Key_Home, Qt::Key_Delete) << u"23"_s;
    QTest::newRow("Left, Backspace") << u"123"_s << QKeySequence(Qt::Key_Left, Qt::Key_Backspace)
                                     << u"13"_s;
    QTest::newRow("Home, Right, Delete")
        << u"123"_s << QKeySequence(Qt::Key_Home, Qt::Key_Right, Qt::Key_Delete) << u"13"_s;
    // Home comes first so that End has some way to go; without it the cursor would be at the end
    // anyway and the row would not test End.
    QTest::newRow("End, Backspace") << u"123"_s << QKeySequence(Qt::Key_Home, Qt::Key_End, Qt::Key_Backspace)
                                    << u"12"_s;
    // A modifier joined with a key is a QKeyCombination, so the plain key is wrapped to give both
    // arguments the same type.
    QTest::newRow("select all, type over")
        << u"123"_s << QKeySequence(Qt::CTRL | Qt::Key_A, QKeyCombination(Qt::Key_7)) << u"7"_s;
    QTest::newRow("select all, Backspace")
        << u"123"_s << QKeySequence(Qt::CTRL | Qt::Key_A, QKeyCombination(Qt::Key_Backspace)) << QString();
    QTest::newRow("undo") << u"123"_s << QKeySequence(QKeyCombination(Qt::Key_Backspace), Qt::CTRL | Qt::Key_Z) << u"123"_s;
}

void TestSpinEdit::editingKeys()
{
    QFETCH(QString, text);
    QFETCH(QKeySequence, keys);
    QFETCH(QString, expected);

    TestWindow w(0, 1000);
    QVERIFY(w.showActive());
    w.field->setText(text);
    // Entered as by the mouse so that nothing is selected. With the text selected, the single
    // Backspace of the first row would empty the field instead of leaving 12.
    w.field->setFocus(Qt::MouseFocusReason);
    QSignalSpy refused(w.field, &SpinEdit::inputRefused);

    QTest::keySequence(w.field->editor(), keys);
    QCOMPARE(w.field->text(), expected);
    // Editing keys pass the filter silently, even where they have nothing to insert.
    QCOMPARE(refused.count(), 0);
}

void TestSpinEdit::enterIsRefusedAndKeptFromWindow_data()
{
    QTest::addColumn<int>("key");
    QTest::newRow("Return") << int(Qt::Key_Return);
    QTest::newRow("keypad Enter") << int(Qt::Key_Enter);
}

void TestSpinEdit::enterIsRefusedAndKeptFromWindow()
{
    QFETCH(int, key);

    // In a dialog an Enter that got through would press the default button.
    QDialog dialog;
    dialog.setWindowTitle(u"Enter test dialog"_s);
    auto *field = new SpinEdit(&dialog);
    field->setGeometry(8, 8, 121, 21);
    field->setRange(0, 100);
    field->setText(u"12"_s);
    auto *ok = new QPushButton(u"OK"_s, &dialog);
    ok->setGeometry(8, 40, 75, 25);
    ok->setAutoDefault(true);
    ok->setDefault(true);
    KeyRecorder recorder;
    // The filter watches the dialog, not the field, so it notes just the presses the field let
    // through.
    dialog.installEventFilter(&recorder);
    QSignalSpy clicked(ok, &QPushButton::clicked);
    QSignalSpy refused(field, &SpinEdit::inputRefused);

    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    field->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(field->editor(), Qt::Key(key));

    // One press gives one refusal. The checks after it look for a leak from several sides: no
    // click on the default button, the dialog still open, no such key seen by it, and text and
    // focus unchanged.
    QCOMPARE(refused.count(), 1);
    QCOMPARE(clicked.count(), 0);
    QVERIFY(dialog.isVisible());
    QVERIFY(!recorder.keys.contains(key));
    QCOMPARE(field->text(), u"12"_s);
    QVERIFY(field->editor()->hasFocus());
}

// The counterpart to Enter: the field must pass Escape on without a refusal. QDialog answers an
// Escape that reaches it by rejecting, so a single rejected signal proves the key arrived. It also
// hides the dialog, so cleanup finds no window left over.
void TestSpinEdit::escapeReachesWindow()
{
    QDialog dialog;
    dialog.setWindowTitle(u"Escape test dialog"_s);
    auto *field = new SpinEdit(&dialog);
    field->setGeometry(8, 8, 121, 21);
    QSignalSpy rejected(&dialog, &QDialog::rejected);
    QSignalSpy refused(field, &SpinEdit::inputRefused);

    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    field->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(field->editor(), Qt::Key_Escape);

    QCOMPARE(rejected.count(), 1);
    QCOMPARE(refused.count(), 0);
}

// Pasted text goes in as it is, even where the same characters would be refused when typed. The
// value then follows the usual reading: abc and 0x10 give the minimum of 1, a 42 after a blank
// gives 42.
void TestSpinEdit::pasteIsNotFiltered_data()
{
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<qint32>("expected");

    QTest::newRow("letters") << u"abc"_s << 1;
    QTest::newRow("leading blank") << u" 42"_s << 42;
    QTest::newRow("leading tab") << u"\t7"_s << 7;
    QTest::newRow("full-width digits") << u"１２"_s << 1;
    QTest::newRow("hexadecimal") << u"0x10"_s << 1;
    QTest::newRow("eleven nines") << elevenNines << 1;
}

void TestSpinEdit::pasteIsNotFiltered()
{
    QFETCH(QString, pasted);
    QFETCH(qint32, expected);

    if (!putOnClipboard(pasted))
        QSKIP("the clipboard does not keep text on this platform");

    TestWindow w(1, 99);
    QVERIFY(w.showActive());
    w.field->setText(u"5"_s);
    w.field->setFocus(Qt::MouseFocusReason);
    QSignalSpy refused(w.field, &SpinEdit::inputRefused);

    // Selects the starting 5 before pasting, so that the field holds exactly the pasted text
    // afterwards.
    QTest::keySequence(w.field->editor(), QKeySequence(Qt::CTRL | Qt::Key_A, Qt::CTRL | Qt::Key_V));
    QCOMPARE(w.field->text(), pasted);
    QCOMPARE(w.field->value(), expected);
    QCOMPARE(refused.count(), 0);
}

void TestSpinEdit::pasteEndsAtTheFirstLineBreak_data()
{
    QTest::addColumn<PasteBy>("by");
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<bool>("selectAll");
    QTest::addColumn<QString>("expected");

    // Three ways of pasting times seven texts gives 21 rows, as the shortcuts and the menu must
    // all cut the text at the same place.
    for (const PasteBy by : {PasteBy::CtrlV, PasteBy::ShiftInsert, PasteBy::ContextMenu}) {
        const char *how = by == PasteBy::CtrlV ? "Ctrl+V" : by == PasteBy::ShiftInsert ? "Shift+Insert" : "menu";
        const auto row = [how](const char *what) -> QTestData & { return QTest::addRow("%s: %s", how, what); };
        row("LF over the text") << by << u"12\n34"_s << true << u"12"_s;
        row("CR LF over the text") << by << u"12\r\n34"_s << true << u"12"_s;
        row("CR alone") << by << u"12\r34"_s << true << u"12"_s;
        // U+2029 followed by 34: the escape ends after four digits, so the last two belong to the
        // text.
        row("paragraph separator") << by << u"12\u202934"_s << true << u"12"_s;
        row("trailing line break") << by << u"70\n"_s << true << u"70"_s;
        // Nothing stands before the break, so an empty text is pasted. It still replaces the
        // selection, and the field ends up empty rather than keeping 59.
        row("line break first empties the selection") << by << u"\n34"_s << true << QString();
        // The cursor stands between 5 and 9, so 12 goes in there and gives 5129; the part after
        // the break is dropped.
        row("inserted at the cursor") << by << u"12\n34"_s << false << u"5129"_s;
    }
}

void TestSpinEdit::pasteEndsAtTheFirstLineBreak()
{
    QFETCH(PasteBy, by);
    QFETCH(QString, pasted);
    QFETCH(bool, selectAll);
    QFETCH(QString, expected);

    if (!putOnClipboard(pasted))
        QSKIP("the clipboard does not keep text on this platform");

    TestWindow w(0, 65536);
    QVERIFY(w.showActive());
    w.field->setText(u"59"_s);
    w.field->setFocus(Qt::MouseFocusReason);
    QLineEdit *editor = w.field->editor();
    if (selectAll)
        editor->selectAll();
    else
        editor->setCursorPosition(1);

    switch (by) {
    case PasteBy::CtrlV:
        QTest::keyClick(editor, Qt::Key_V, Qt::ControlModifier);
        break;
    case PasteBy::ShiftInsert:
        QTest::keyClick(editor, Qt::Key_Insert, Qt::ShiftModifier);
        break;
    case PasteBy::ContextMenu: {
        const QPoint inside = editor->rect().center();
        QContextMenuEvent request(QContextMenuEvent::Mouse, inside, editor->mapToGlobal(inside));
        QApplication::sendEvent(editor, &request);
        // The menu may appear only once the event loop has run, so it is waited for and then
        // fetched again as the active popup.
        QTRY_VERIFY(qobject_cast<QMenu *>(QApplication::activePopupWidget()));
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        const QList<QAction *> actions = menu->actions();
        // The entry is found by its translated text, compared at the start only because the name
        // of the shortcut may follow it.
        const auto found = std::find_if(actions.cbegin(), actions.cend(), [](QAction *action) {
            return action->text().startsWith(QLineEdit::tr("&Paste"));
        });
        QVERIFY(found != actions.cend());
        QAction *paste = *found;
        QVERIFY(paste->isEnabled());
        paste->trigger();
        // Triggering the action in code does not close the menu as a click would. Left open, it
        // would take the keys of what follows and be reported by cleanup.
        menu->close();
        break;
    }
    }

    QCOMPARE(w.field->text(), expected);
    // Undo brings back the text as it was before the paste.
    editor->undo();
    // A single undo has to be enough, so removing the selection and inserting the shortened text
    // must form one step in the history.
    QCOMPARE(w.field->text(), u"59"_s);
}

void TestSpinEdit::cutAndCopy()
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->setText(u"probe"_s);
    // The probe differs from the texts copied below, so the later checks cannot succeed on what
    // was there before.
    if (clipboard->text() != u"probe"_s)
        QSKIP("the clipboard does not keep text on this platform");

    TestWindow w(0, 1000);
    QVERIFY(w.showActive());
    w.field->setText(u"123"_s);
    w.field->setFocus(Qt::MouseFocusReason);
    QSignalSpy refused(w.field, &SpinEdit::inputRefused);

    QTest::keySequence(w.field->editor(), QKeySequence(Qt::CTRL | Qt::Key_A, Qt::CTRL | Qt::Key_C));
    QCOMPARE(clipboard->text(), u"123"_s);
    QCOMPARE(w.field->text(), u"123"_s);

    // Another number than the one just copied; otherwise a cut that never reached the clipboard
    // would go unnoticed.
    w.field->setText(u"456"_s);
    QTest::keySequence(w.field->editor(), QKeySequence(Qt::CTRL | Qt::Key_A, Qt::CTRL | Qt::Key_X));
    QCOMPARE(clipboard->text(), u"456"_s);
    QCOMPARE(w.field->text(), QString());
    QCOMPARE(refused.count(), 0);
}

void TestSpinEdit::inputMethodIsSwitchedOff()
{
    TestWindow w(0, 100);
    QVERIFY(w.showActive());
    w.field->setFocus(Qt::MouseFocusReason);

    // What an input method learns about the focused editor.
    QInputMethodQueryEvent query(Qt::ImEnabled | Qt::ImHints);
    // The editor fills in its answers while the event is being sent, so they can be read straight
    // afterwards.
    QApplication::sendEvent(w.field->editor(), &query);
    QCOMPARE(query.value(Qt::ImEnabled).toBool(), false);
    QVERIFY(Qt::InputMethodHints(query.value(Qt::ImHints).toInt()).testFlag(Qt::ImhDigitsOnly));
}

// A commit is judged as a whole, unlike typing: 1a is refused altogether and counts as one
// refusal, where the same two characters typed would leave the 1. Three kana likewise count once.
void TestSpinEdit::inputMethodCommit_data()
{
    QTest::addColumn<QString>("commit");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("refusals");

    QTest::newRow("digits") << u"12"_s << u"12"_s << 0;
    QTest::newRow("full-width digits") << u"１２"_s << QString() << 1;
    QTest::newRow("kana") << u"じゅう"_s << QString() << 1;
    QTest::newRow("digits and a letter") << u"1a"_s << QString() << 1;
}

void TestSpinEdit::inputMethodCommit()
{
    QFETCH(QString, commit);
    QFETCH(QString, expected);
    QFETCH(int, refusals);

    // Should an input method commit text despite being switched off, the text
    // meets the same filter as typed characters.
    TestWindow w(0, 100);
    QVERIFY(w.showActive());
    w.field->setText(QString());
    w.field->setFocus(Qt::MouseFocusReason);
    QSignalSpy refused(w.field, &SpinEdit::inputRefused);

    QInputMethodEvent event;
    event.setCommitString(commit);
    // Sent to the editor directly, since an input method that has been told it is switched off
    // would not deliver it.
    QApplication::sendEvent(w.field->editor(), &event);
    QCOMPARE(w.field->text(), expected);
    QCOMPARE(refused.count(), refusals);
}

// Leaving rewrites the text only if it is readable and outside the range, so 0099 becomes 9 while
// 007 keeps its zeros. Unreadable text stays for the user to see, even though it counts as the
// minimum.
void TestSpinEdit::leavingBringsReadableValueIntoRange_data()
{
    QTest::addColumn<qint32>("minimum");
    QTest::addColumn<qint32>("maximum");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    const qint32 max32 = std::numeric_limits<qint32>::max();

    QTest::newRow("quality 99 becomes 9") << 1 << 9 << u"99"_s << u"9"_s;
    QTest::newRow("quality -3 becomes 1") << 1 << 9 << u"-3"_s << u"1"_s;
    QTest::newRow("quality 0 becomes 1") << 1 << 9 << u"0"_s << u"1"_s;
    QTest::newRow("height above range") << 0 << 65536 << u"70000"_s << u"65536"_s;
    QTest::newRow("height 32-bit minimum") << 0 << 65536 << u"-2147483648"_s << u"0"_s;
    QTest::newRow("out of range with leading zeros") << 1 << 9 << u"0099"_s << u"9"_s;

    QTest::newRow("in range stays as typed") << 1 << 9 << u"5"_s << u"5"_s;
    QTest::newRow("in range with leading zeros stays") << 0 << 100 << u"007"_s << u"007"_s;
    QTest::newRow("in range with plus stays") << 0 << 100 << u"+5"_s << u"+5"_s;
    QTest::newRow("emptied height stays empty") << 0 << 65536 << QString() << QString();
    // Looks like a number above the range but does not fit 32 bits, so it counts as unreadable and
    // is left as it is, unlike the 70000 above.
    QTest::newRow("lines eleven nines stay") << 0 << max32 << elevenNines << elevenNines;
    QTest::newRow("lone minus stays") << 1 << 9 << u"-"_s << u"-"_s;
    QTest::newRow("decimal stays") << 1 << 9 << u"1.5"_s << u"1.5"_s;
    QTest::newRow("letters stay") << 1 << 9 << u"abc"_s << u"abc"_s;
}

void TestSpinEdit::leavingBringsReadableValueIntoRange()
{
    QFETCH(qint32, minimum);
    QFETCH(qint32, maximum);
    QFETCH(QString, text);
    QFETCH(QString, expected);

    TestWindow w(minimum, maximum);
    QVERIFY(w.showActive());
    w.field->setValue(minimum);
    w.field->setFocus(Qt::MouseFocusReason);
    enterText(w.field, text);
    // Makes sure the text arrived complete before the field is left, so that a failure further
    // down is due to the leaving and not to the typing.
    QCOMPARE(w.field->text(), text);
    // Unreadable text reads as the minimum before and after leaving.
    const qint32 readBefore = w.field->value();

    QTest::mouseClick(w.button, Qt::LeftButton, Qt::NoModifier, w.button->rect().center());
    QVERIFY(w.button->hasFocus());
    QCOMPARE(w.field->text(), expected);
    // Applies to the rows whose text is kept. Where 99 was turned into 9 the value has changed on
    // purpose.
    if (expected == text)
        QCOMPARE(w.field->value(), readBefore);
}

// The field holds 99 in a range of 1 to 9 each time, so 9 means that the range was applied and 99
// that the leaving counted as temporary.
void TestSpinEdit::waysOfLeaving_data()
{
    QTest::addColumn<Leaving>("leaving");
    QTest::addColumn<Qt::FocusReason>("reason");
    QTest::addColumn<QString>("expected");

    // Fills the reason column of the rows that do not look at it; only FocusMovedWith passes the
    // reason on.
    const Qt::FocusReason unused = Qt::OtherFocusReason;

    QTest::newRow("Tab") << Leaving::TabKey << unused << u"9"_s;
    QTest::newRow("Backtab") << Leaving::BacktabKey << unused << u"9"_s;
    QTest::newRow("click on a button") << Leaving::ClickOnButton << unused << u"9"_s;
    QTest::newRow("click into another field") << Leaving::ClickIntoOtherField << unused << u"9"_s;
    QTest::newRow("mnemonic of another control") << Leaving::LabelMnemonicOfOtherControl << unused << u"9"_s;
    QTest::newRow("program moves the focus") << Leaving::ProgramMovesFocus << unused << u"9"_s;

    QTest::newRow("focus cleared, no control takes it") << Leaving::FocusCleared << unused << u"99"_s;
    QTest::newRow("popup menu opened and closed") << Leaving::PopupMenu << unused << u"99"_s;
    QTest::newRow("window activation reason")
        << Leaving::FocusMovedWith << Qt::ActiveWindowFocusReason << u"99"_s;
    QTest::newRow("popup reason") << Leaving::FocusMovedWith << Qt::PopupFocusReason << u"99"_s;
    QTest::newRow("menu bar reason") << Leaving::FocusMovedWith << Qt::MenuBarFocusReason << u"99"_s;
}

void TestSpinEdit::waysOfLeaving()
{
    QFETCH(Leaving, leaving);
    QFETCH(Qt::FocusReason, reason);
    QFETCH(QString, expected);

    TestWindow w(1, 9);
    // A label whose mnemonic (Alt+O) leads to the other field.
    auto *otherLabel = new QLabel(u"&Other"_s, &w.window);
    otherLabel->setGeometry(140, 48, 50, 21);
    // The buddy receives the focus when the key for the label's underlined letter is pressed, here
    // the other field.
    otherLabel->setBuddy(w.other);
    QVERIFY(w.showActive());
    w.field->setFocus(Qt::MouseFocusReason);
    enterText(w.field, u"99"_s);
    QVERIFY(w.field->editor()->hasFocus());

    switch (leaving) {
    case Leaving::TabKey:
        QTest::keyClick(w.field->editor(), Qt::Key_Tab);
        QVERIFY(w.other->editor()->hasFocus());
        break;
    case Leaving::BacktabKey:
        // The button was created before the field, so going backwards ends there.
        QTest::keyClick(w.field->editor(), Qt::Key_Backtab, Qt::ShiftModifier);
        QVERIFY(w.button->hasFocus());
        break;
    case Leaving::ClickOnButton:
        QTest::mouseClick(w.button, Qt::LeftButton, Qt::NoModifier, w.button->rect().center());
        QVERIFY(w.button->hasFocus());
        break;
    case Leaving::ClickIntoOtherField:
        QTest::mouseClick(w.other->editor(), Qt::LeftButton, Qt::NoModifier,
                          w.other->editor()->rect().center());
        QVERIFY(w.other->editor()->hasFocus());
        break;
    case Leaving::LabelMnemonicOfOtherControl:
        // Sent to the editor of the field being left, as a user's key would be; the label's
        // shortcut has to be matched before the editor takes the O as typing.
        QTest::keyClick(w.field->editor(), Qt::Key_O, Qt::AltModifier);
        QVERIFY(w.other->editor()->hasFocus());
        break;
    case Leaving::ProgramMovesFocus:
        w.button->setFocus();
        QVERIFY(w.button->hasFocus());
        break;
    case Leaving::FocusCleared:
        w.field->editor()->clearFocus();
        // Confirms that no widget took over the focus, which is what sets this row apart from the
        // others.
        QVERIFY(!QApplication::focusWidget());
        break;
    case Leaving::PopupMenu: {
        QMenu menu(&w.window);
        menu.setWindowTitle(u"popup"_s);
        menu.addAction(u"item"_s);
        menu.popup(w.field->mapToGlobal(QPoint(0, w.field->height())));
        QTRY_VERIFY(menu.isVisible());
        // Checked while the menu is open; the comparison after the switch covers the time after it
        // has closed and the field has the focus back.
        QCOMPARE(w.field->text(), u"99"_s);
        menu.close();
        QTRY_VERIFY(w.field->editor()->hasFocus());
        break;
    }
    case Leaving::FocusMovedWith:
        // The focus really moves to the button here, and yet the text must stay 99: for these
        // reasons it is the reason that decides, not where the focus went.
        w.button->setFocus(reason);
        QVERIFY(w.button->hasFocus());
        break;
    }
    QCOMPARE(w.field->text(), expected);
}

// Follows typed text through a change of window and back. The 99 must survive both ways and be
// brought into the range only when the focus moves on inside its own window.
void TestSpinEdit::switchingWindowsKeepsTypedText()
{
    TestWindow w(1, 9);
    QVERIFY(w.showActive());
    w.field->setFocus(Qt::MouseFocusReason);
    enterText(w.field, u"99"_s);

    QWidget second;
    second.setWindowTitle(u"another window"_s);
    second.setGeometry(300, 300, 160, 60);
    auto *secondEdit = new QLineEdit(&second);
    secondEdit->setGeometry(8, 8, 120, 21);
    second.show();
    QVERIFY(QTest::qWaitForWindowExposed(&second));
    second.activateWindow();
    if (!QTest::qWaitForWindowActive(&second))
        QSKIP("this platform does not switch the active window");
    QVERIFY(!w.field->editor()->hasFocus());
    QCOMPARE(w.field->text(), u"99"_s);

    // Whatever reason a focus change gives, a control of another window is not
    // one of the field's window.
    QFocusEvent leftForOtherWindow(QEvent::FocusOut, Qt::OtherFocusReason);
    // The event is made up: the focus is already in the second window, and the reason is an
    // ordinary one that gives no hint of that. The field has to find out for itself that the focus
    // is elsewhere.
    QApplication::sendEvent(w.field->editor(), &leftForOtherWindow);
    QCOMPARE(w.field->text(), u"99"_s);

    w.window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w.window));
    // Qt gives the focus back to the widget that last had it in a window, so nothing has to set it
    // here.
    QVERIFY(w.field->editor()->hasFocus());
    QCOMPARE(w.field->text(), u"99"_s);

    // Back in its window, the field still applies the range when left.
    QTest::keyClick(w.field->editor(), Qt::Key_Tab);
    QCOMPARE(w.field->text(), u"9"_s);
}

void TestSpinEdit::keyboardEntrySelectsAll_data()
{
    QTest::addColumn<Entry>("entry");
    QTest::newRow("Tab from the button") << Entry::TabFromButton;
    QTest::newRow("Backtab from the next field") << Entry::BacktabFromNextField;
    QTest::newRow("label mnemonic") << Entry::LabelMnemonic;
}

// Entering by keyboard selects the whole number, so that typing replaces it: 1234 becomes 56, not
// 123456.
void TestSpinEdit::keyboardEntrySelectsAll()
{
    QFETCH(Entry, entry);

    TestWindow w(0, 10000);
    QVERIFY(w.showActive());
    w.field->setText(u"1234"_s);

    switch (entry) {
    case Entry::TabFromButton:
        w.button->setFocus();
        QTest::keyClick(w.button, Qt::Key_Tab);
        break;
    case Entry::BacktabFromNextField:
        // The way in starts from the field after this one; the mouse reason keeps that field out
        // of the matter.
        w.other->setFocus(Qt::MouseFocusReason);
        QTest::keyClick(w.other->editor(), Qt::Key_Backtab, Qt::ShiftModifier);
        break;
    case Entry::LabelMnemonic:
        w.button->setFocus();
        QTest::keyClick(w.button, Qt::Key_F, Qt::AltModifier);
        break;
    }
    QVERIFY(w.field->editor()->hasFocus());
    QCOMPARE(w.field->editor()->selectedText(), u"1234"_s);

    // Typing replaces the selected number.
    QTest::keyClicks(w.field->editor(), u"56"_s);
    QCOMPARE(w.field->text(), u"56"_s);
}

void TestSpinEdit::tabOrderThroughSeveralFields()
{
    // As the program's window does it: fields created apart from the button,
    // then chained after it with setTabOrder.
    QWidget window;
    window.setWindowTitle(u"tab order window"_s);
    window.resize(200, 200);
    QList<SpinEdit *> fields;
    for (int i = 0; i < 4; ++i) {
        auto *field = new SpinEdit(&window);
        field->setGeometry(8, 8 + 30 * i, 121, 21);
        fields.append(field);
    }
    // Created last although it comes first in the tab order, so the order of creation alone would
    // not pass this test.
    auto *button = new QPushButton(u"OK"_s, &window);
    button->setGeometry(8, 140, 75, 25);
    QWidget::setTabOrder(button, fields[0]);
    // Each call places the second widget directly after the first, so the pairs have to be linked
    // from front to back.
    for (int i = 0; i + 1 < fields.size(); ++i)
        QWidget::setTabOrder(fields[i], fields[i + 1]);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    button->setFocus();

    for (SpinEdit *field : std::as_const(fields)) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        // The stop is the editor inside the field. One Tab per field also shows that the arrow
        // buttons are not stops of their own.
        QCOMPARE(QApplication::focusWidget(), field->editor());
    }
    // Nothing focusable follows the last field, so the chain wraps round to the button.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), button);

    // The index is signed, so it can reach -1 and end the loop after the first field.
    for (qsizetype i = fields.size() - 1; i >= 0; --i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget(), fields[i]->editor());
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(QApplication::focusWidget(), button);
}

void TestSpinEdit::fitsItsPlaceInTheWindow()
{
    TestWindow w(0, 100);
    QVERIFY(w.showActive());
    SpinEdit *field = w.field;
    // QRect counts its right and bottom edges as the last pixel inside, so a field 121 wide and 21
    // high ends at 120 and 20 in the checks below.
    QCOMPARE(field->size(), QSize(121, 21));

    const QRect editor = field->editor()->geometry();
    const QRect up = field->upButton()->geometry();
    const QRect down = field->downButton()->geometry();
    QVERIFY(field->editor()->isVisible());
    QVERIFY(field->upButton()->isVisible());
    QVERIFY(field->downButton()->isVisible());

    // The editor spans the height, the arrows are stacked at its right.
    QCOMPARE(editor.height(), 21);
    QCOMPARE(editor.left(), 0);
    QVERIFY(editor.right() < up.left());
    QCOMPARE(up.left(), down.left());
    QCOMPARE(up.top(), 0);
    // No gap and no overlap between the arrows. Together they fill 21 pixels, so their heights
    // cannot be equal; 10 and 11 would do.
    QCOMPARE(up.bottom() + 1, down.top());
    QCOMPARE(down.bottom(), 20);
    QCOMPARE(up.right(), 120);
    QVERIFY(up.width() >= 10);
    QVERIFY(up.height() >= 8);
    QVERIFY(down.height() >= 8);
    QCOMPARE(field->upButton()->arrowType(), Qt::UpArrow);
    QCOMPARE(field->downButton()->arrowType(), Qt::DownArrow);
}

void TestSpinEdit::dropsGoToTheWindow()
{
    // Qt offers a drop to the widget under the cursor and then its parents, up
    // to the first that accepts drops; for the field that must be the window.
    TestWindow w(0, 100);
    w.window.setAcceptDrops(true);
    // The casts give the list one element type, as the editor and the arrows are of different
    // classes.
    for (QWidget *start : {static_cast<QWidget *>(w.field->editor()),
                           static_cast<QWidget *>(w.field->upButton()),
                           static_cast<QWidget *>(w.field->downButton())}) {
        QWidget *target = start;
        // Ends with a null pointer if no widget up the chain accepts drops, and the comparison
        // then fails instead of crashing. Should a part of the field accept them, the walk stops
        // too early and fails as well.
        while (target && !target->acceptDrops())
            target = target->parentWidget();
        QCOMPARE(target, &w.window);
    }
}

// Provides main with an application object and runs the slots of the class. The moc output has to
// be included below it because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(TestSpinEdit)
#include "tst_spinedit.moc"
