/*
 * Checks, row by row, that repair settings turn into the exact bytes of the header block, through
 * the same two calls that the in-place backup test uses to build its blocks.
 */
#include "HeaderBlock.h"

#include <QTest>

using namespace Qt::StringLiterals;

class TestHeaderBlock : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void bytes_data();
    void bytes();
};

void TestHeaderBlock::bytes_data()
{
    QTest::addColumn<RepairSettings>("settings");
    QTest::addColumn<QByteArray>("expected");

    // These three lines are the same in every row, whatever the settings. Each line ends in CRLF,
    // the last one too, so log bytes put after the block start on a new line.
    const QByteArray fixed = "layer_count=2\r\nlayer_max=2\r\nlayer_last=2\r\n";
    QTest::newRow("values at start")
        << RepairSettings{}
        << fixed + "image_width=900\r\nimage_height=1200\r\ncount_lines=6000\r\nquality=1\r\n";
    QTest::newRow("zeros")
        << RepairSettings{0, 0, 0, 1}
        << fixed + "image_width=0\r\nimage_height=0\r\ncount_lines=0\r\nquality=1\r\n";
    // The lowest int is written as a subtraction because 2147483648 alone does not fit a 32-bit
    // int.
    QTest::newRow("32-bit extremes and negatives")
        << RepairSettings{65536, -5, 2147483647, -2147483647 - 1}
        << fixed
            + "image_width=65536\r\nimage_height=-5\r\ncount_lines=2147483647\r\nquality=-2147483648\r\n";
    QTest::newRow("quality below range reaches the file")
        << RepairSettings{900, 1200, 6000, -3}
        << fixed + "image_width=900\r\nimage_height=1200\r\ncount_lines=6000\r\nquality=-3\r\n";
}

void TestHeaderBlock::bytes()
{
    QFETCH(RepairSettings, settings);
    QFETCH(QByteArray, expected);

    const QStringList lines = headerBlockLines(settings);
    // Three fixed lines and one for each of the four settings.
    QCOMPARE(lines.size(), 7);
    QCOMPARE(headerBlockBytes(lines), expected);
    // Building the lines a second time must give the same bytes.
    QCOMPARE(headerBlockBytes(headerBlockLines(settings)), expected);
}

QTEST_APPLESS_MAIN(TestHeaderBlock)
#include "tst_headerblock.moc"
