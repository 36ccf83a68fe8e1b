#include "SpinEdit.h"

#include <QTest>

class TestSpinEdit : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void unreadableTextReadsAsMinimum();
};

void TestSpinEdit::unreadableTextReadsAsMinimum()
{
    SpinEdit field;
    field.setRange(1, 9);
    field.setText(QString());
    QCOMPARE(field.value(), 1);
}

QTEST_MAIN(TestSpinEdit)
#include "tst_spinedit.moc"
