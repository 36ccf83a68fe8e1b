/*
 * Checks what assistive technology is told about a SpinEdit and what it can change there, going
 * through Qt's accessibility interfaces and comparing the result with the widget itself. Each test
 * run builds its own Field, a shown window whose spin edit starts at 1200 in the range 0 to 65536,
 * so no edit carries over into the next run. The expected numbers in the data rows follow from
 * that starting state.
 */
#include "SpinEdit.h"

#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>

#include <limits>

using namespace Qt::StringLiterals;

namespace {

// One named field in a shown window, as the program's window holds them.
struct Field
{
    // Must stay declared before the field, whose initialiser takes its address as parent. As the
    // parent, it also deletes the field when it is destroyed.
    QWidget window;
    SpinEdit *field = new SpinEdit(&window);

    Field()
    {
        window.resize(200, 60);
        field->setGeometry(8, 8, 121, 21);
        field->setRange(0, 65536);
        field->setValue(1200);
        field->setAccessibleName(u"高さ"_s);
        window.show();
    }

    // Qt's accessibility cache owns the interface, so callers must not delete it.
    QAccessibleInterface *accessible() const { return QAccessible::queryAccessibleInterface(field); }

    // Looks through direct children only and wants the exact name; the first match wins, and
    // nullptr means there was none.
    QAccessibleInterface *childNamed(const QString &name) const
    {
        QAccessibleInterface *parent = accessible();
        for (int i = 0; i < parent->childCount(); ++i) {
            if (parent->child(i)->text(QAccessible::Name) == name)
                return parent->child(i);
        }
        return nullptr;
    }
};

} // namespace

// Qt Test pairs a slot with its rows by name, so a test and its _data slot must be renamed
// together.
class TestSpinEditAccessible : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void isASpinBox();
    void valueReadsAsTheWindowReadsIt_data();
    void valueReadsAsTheWindowReadsIt();
    void settingTheValueKeepsItInRange_data();
    void settingTheValueKeepsItInRange();
    void textIsReadAndEditedThroughTheField();
    void arrowsAreNamedButtonsThatStep_data();
    void arrowsAreNamedButtonsThatStep();
};

void TestSpinEditAccessible::isASpinBox()
{
    Field f;
    QAccessibleInterface *accessible = f.accessible();
    QVERIFY(accessible);
    QCOMPARE(accessible->role(), QAccessible::SpinBox);
    QCOMPARE(accessible->text(QAccessible::Name), u"高さ"_s);
    QCOMPARE(accessible->text(QAccessible::Value), u"1200"_s);
    QVERIFY(accessible->state().editable);
    QVERIFY(accessible->state().focusable);

    QAccessibleValueInterface *value = accessible->valueInterface();
    QVERIFY(value);
    QCOMPARE(value->currentValue(), QVariant(1200));
    QCOMPARE(value->minimumValue(), QVariant(0));
    QCOMPARE(value->maximumValue(), QVariant(65536));
    QCOMPARE(value->minimumStepSize(), QVariant(1));

    QVERIFY(!accessible->state().focused);
    f.window.activateWindow();
    // Activation arrives asynchronously, and setFocus() gives keyboard focus only in an active
    // window; without this wait the focused state could still read false.
    QVERIFY(QTest::qWaitForWindowActive(&f.window));
    f.field->setFocus(Qt::TabFocusReason);
    QVERIFY(accessible->state().focused);
}

void TestSpinEditAccessible::valueReadsAsTheWindowReadsIt_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("value");

    QTest::newRow("number") << u"42"_s << 42;
    // Typed past the maximum and not yet brought into range: a repair reads it so.
    QTest::newRow("past the maximum") << u"99999"_s << 99999;
    QTest::newRow("empty") << QString() << 0;
    // A fraction is not cut down to 1: the whole text counts as no number and reads as 0.
    QTest::newRow("not a number") << u"1.5"_s << 0;
}

void TestSpinEditAccessible::valueReadsAsTheWindowReadsIt()
{
    QFETCH(QString, text);
    QFETCH(int, value);

    Field f;
    f.field->setText(text);
    QCOMPARE(f.accessible()->valueInterface()->currentValue(), QVariant(value));
    QCOMPARE(f.field->value(), value);
    // What is heard is the text as it stands.
    QCOMPARE(f.accessible()->text(QAccessible::Value), text);
}

void TestSpinEditAccessible::settingTheValueKeepsItInRange_data()
{
    QTest::addColumn<QVariant>("requested");
    QTest::addColumn<QString>("text");

    QTest::newRow("inside") << QVariant(500) << u"500"_s;
    QTest::newRow("above") << QVariant(70000) << u"65536"_s;
    QTest::newRow("below") << QVariant(-5) << u"0"_s;
    // Widened before adding, so the sum is 2147483657 rather than an overflow. Narrowed to 32 bits
    // it would wrap to a negative number and end at 0, so expecting 65536 catches that.
    QTest::newRow("beyond 32 bits")
        << QVariant(qint64(std::numeric_limits<qint32>::max()) + 10) << u"65536"_s;
}

void TestSpinEditAccessible::settingTheValueKeepsItInRange()
{
    QFETCH(QVariant, requested);
    QFETCH(QString, text);

    Field f;
    f.accessible()->valueInterface()->setCurrentValue(requested);
    QCOMPARE(f.field->text(), text);
}

void TestSpinEditAccessible::textIsReadAndEditedThroughTheField()
{
    Field f;
    QAccessibleInterface *accessible = f.accessible();
    QAccessibleTextInterface *text = accessible->textInterface();
    QAccessibleEditableTextInterface *editable = accessible->editableTextInterface();
    QVERIFY(text);
    QVERIFY(editable);
    QCOMPARE(text->characterCount(), 4);
    QCOMPARE(text->text(0, 4), u"1200"_s);

    // The edits build on one another: 1200, 11200, 7, then empty. End offsets are exclusive, so 0
    // to 5 covers all five digits.
    editable->insertText(0, u"1"_s);
    QCOMPARE(f.field->text(), u"11200"_s);
    editable->replaceText(0, 5, u"7"_s);
    QCOMPARE(f.field->text(), u"7"_s);
    QCOMPARE(accessible->valueInterface()->currentValue(), QVariant(7));
    editable->deleteText(0, 1);
    QCOMPARE(f.field->text(), QString());
}

void TestSpinEditAccessible::arrowsAreNamedButtonsThatStep_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");

    // One step either way from 1200. The name is also what childNamed() searches for, so a changed
    // label fails the lookup.
    QTest::newRow("up") << u"増やす"_s << u"1201"_s;
    QTest::newRow("down") << u"減らす"_s << u"1199"_s;
}

void TestSpinEditAccessible::arrowsAreNamedButtonsThatStep()
{
    QFETCH(QString, name);
    QFETCH(QString, text);

    Field f;
    QAccessibleInterface *arrow = f.childNamed(name);
    QVERIFY(arrow);
    QCOMPARE(arrow->role(), QAccessible::Button);
    QVERIFY(arrow->actionInterface());
    arrow->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    // Retries while events are processed, so the step may take effect after doAction() has
    // returned.
    QTRY_COMPARE(f.field->text(), text);

    // No button of the field is left without a name.
    QAccessibleInterface *accessible = f.accessible();
    for (int i = 0; i < accessible->childCount(); ++i) {
        if (accessible->child(i)->role() == QAccessible::Button)
            QVERIFY(!accessible->child(i)->text(QAccessible::Name).isEmpty());
    }
}

QTEST_MAIN(TestSpinEditAccessible)
#include "tst_spineditaccessible.moc"
