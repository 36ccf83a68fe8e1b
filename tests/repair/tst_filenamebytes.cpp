// File names are bytes on Linux: the path a repair opens is byte for byte the
// one the user dropped, and the user reads it in the label and the messages.

#include "DropHandle.h"
#include "FileNameBytes.h"
#include "RecordingDialogs.h"
#include "RepairCurrentFile.h"
#include "RepairError.h"
#include "RepairFixture.h"

#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <fcntl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace fixture;

namespace {

// "あ" in Shift-JIS, as an archive made on a Japanese system unpacks it.
const QByteArray ShiftJisA = "\x82\xA0";
// What a lossy decoding of those bytes gives, and a file of that name.
const QByteArray Garbled = "\xEF\xBF\xBD\xEF\xBF\xBD";

bool writeRaw(const QByteArray &path, const QByteArray &bytes)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    return ::close(fd) == 0 && written;
}

QByteArray readRaw(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDONLY);
    QByteArray bytes(1 << 16, '\0');
    const ssize_t got = fd < 0 ? -1 : ::read(fd, bytes.data(), size_t(bytes.size()));
    if (fd >= 0)
        ::close(fd);
    return got < 0 ? QByteArray() : bytes.left(got);
}

QString repairAndCatch(const QString &log, const QTemporaryDir &dir)
{
    RecordingDialogs dialogs;
    return fixture::repairAndCatch(
        {log, [] { return RepairSettings{}; }, dir.path(), dialogs, {}, dir.filePath(u"state"_s)});
}

} // namespace

class TestFileNameBytes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void namesSurviveTheRoundTrip_data();
    void namesSurviveTheRoundTrip();
    void droppedLogIsRepairedByItsBytes();
    void lossyNameIsRefused();
    void missingLogIsNamedReadably();
};

void TestFileNameBytes::namesSurviveTheRoundTrip_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // How the label and the messages show it.
    QTest::addColumn<QString>("shown");

    QTest::newRow("ASCII") << QByteArray("/logs/a.nylg") << u"/logs/a.nylg"_s;
    QTest::newRow("UTF-8 Japanese") << QByteArray("/logs/\xE3\x81\x82.nylg") << u"/logs/あ.nylg"_s;
    QTest::newRow("Shift-JIS") << "/logs/" + ShiftJisA + ".nylg" << u"/logs/あ.nylg"_s;
    QTest::newRow("Shift-JIS with a backslash as second byte")
        << QByteArray("/logs/\x95\x5C.tmp") << u"/logs/表.tmp"_s;
    QTest::newRow("Shift-JIS folder and name")
        << QByteArray("/\x83\x8D\x83\x4F/\x82\xA0.nylg") << u"/ログ/あ.nylg"_s;
    QTest::newRow("bytes no code page reads") << QByteArray("/logs/\xFF\xFE.nylg") << u"/logs/\\xFF\\xFE.nylg"_s;
    // Bytes Shift-JIS reads are shown so, whatever they were meant to be.
    QTest::newRow("overlong slash") << QByteArray("/logs/\xC0\xAF.nylg") << u"/logs/\uFF80\uFF6F.nylg"_s;
    QTest::newRow("UTF-8 of a surrogate") << QByteArray("/\xED\xA0\x80") << u"/\\xED\\xA0\\x80"_s;
    QTest::newRow("sequence cut at the end") << QByteArray("/logs/\xE3\x81") << u"/logs/\u7E3A"_s;
    QTest::newRow("lead byte at the end") << QByteArray("/logs/\x82") << u"/logs/\\x82"_s;
    QTest::newRow("replacement character written as UTF-8") << "/logs/" + Garbled << u"/logs/\uFFFD\uFFFD"_s;
}

void TestFileNameBytes::namesSurviveTheRoundTrip()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, shown);

    const QString path = FileNameBytes::decode(bytes);
    QCOMPARE(FileNameBytes::encode(path), bytes);
    QCOMPARE(FileNameBytes::display(path), shown);
    // A drop carries the bytes percent-encoded.
    const QUrl url(u"file://"_s + QString::fromLatin1(bytes.toPercentEncoding("/")), QUrl::StrictMode);
    QVERIFY(url.isValid());
    QCOMPARE(FileNameBytes::encode(FileNameBytes::fromUrl(url)), bytes);
}

void TestFileNameBytes::droppedLogIsRepairedByItsBytes()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray folder = QFile::encodeName(dir.path());
    const QByteArray log = folder + '/' + ShiftJisA + ".nylg";
    const QByteArray garbled = folder + '/' + Garbled + ".nylg";
    QVERIFY(writeRaw(log, "old"));
    QVERIFY(writeRaw(garbled, "another log"));

    QMimeData data;
    data.setUrls({QUrl::fromEncoded("file://" + log.toPercentEncoding("/"))});
    const DropHandle drop = DropHandle::fromMimeData(data);
    QCOMPARE(FileNameBytes::encode(zeved::DragQueryFile(drop, 0)), log);

    QCOMPARE(repairAndCatch(zeved::DragQueryFile(drop, 0), dir), QString());
    QCOMPARE(readRaw(log), DefaultBlock + "old");
    QCOMPARE(readRaw(garbled), QByteArray("another log"));
}

void TestFileNameBytes::lossyNameIsRefused()
{
    // A chooser that decodes names lossily gives U+FFFD for the Shift-JIS
    // bytes; a file really named so must not be taken for the chosen one.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray folder = QFile::encodeName(dir.path());
    QVERIFY(writeRaw(folder + '/' + ShiftJisA + ".nylg", "old"));
    QVERIFY(writeRaw(folder + '/' + Garbled + ".nylg", "another log"));

    const QString chosen = dir.path() + u"/\uFFFD\uFFFD.nylg"_s;
    QCOMPARE(repairAndCatch(chosen, dir), u"ファイル %1 は開けません"_s.arg(chosen));
    QCOMPARE(readRaw(folder + '/' + ShiftJisA + ".nylg"), QByteArray("old"));
    QCOMPARE(readRaw(folder + '/' + Garbled + ".nylg"), QByteArray("another log"));
}

void TestFileNameBytes::missingLogIsNamedReadably()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString log = FileNameBytes::decode(QFile::encodeName(dir.path()) + '/' + ShiftJisA + ".nylg");
    QCOMPARE(repairAndCatch(log, dir), u"ファイル %1/あ.nylg は開けません"_s.arg(dir.path()));
}

QTEST_APPLESS_MAIN(TestFileNameBytes)
#include "tst_filenamebytes.moc"
