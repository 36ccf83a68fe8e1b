#include <QProcess>
#include <QTest>

using namespace Qt::StringLiterals;

// AnsweringWork in a program of its own: the program still ends, with its
// status, once work ran on the work's thread, whatever that work left there.
class TestAnsweringWork : public QObject
{
    Q_OBJECT

private slots:
    void theProgramEndsAfterWork_data();
    void theProgramEndsAfterWork();
};

void TestAnsweringWork::theProgramEndsAfterWork_data()
{
    QTest::addColumn<QString>("work");
    QTest::addColumn<int>("runs");
    QTest::newRow("quick work") << u"quick"_s << 1;
    QTest::newRow("quick work, one run after another") << u"quick"_s << 3;
    QTest::newRow("a name filter") << u"filter"_s << 1;
    QTest::newRow("a name filter, one run after another") << u"filter"_s << 3;
}

void TestAnsweringWork::theProgramEndsAfterWork()
{
    QFETCH(QString, work);
    QFETCH(int, runs);
    QProcess child;
    child.start(QStringLiteral(ANSWERING_WORK_CHILD), {work, QString::number(runs)});
    // A program that waits for ever at its exit is ended here, long after
    // any sound one has ended.
    const bool ended = child.waitForFinished(60'000);
    if (!ended)
        child.kill();
    const QString out = QString::fromUtf8(child.readAllStandardOutput()).trimmed();
    QVERIFY2(ended, qPrintable(u"still running; it printed: "_s + out));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(out, u"ran"_s);
    QCOMPARE(child.exitCode(), 0);
}

QTEST_MAIN(TestAnsweringWork)
#include "tst_answeringwork.moc"
