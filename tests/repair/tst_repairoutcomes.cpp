// What a repair makes of a log and the staging file, on every system: the
// block in front of the old bytes, byte for byte, the staging file written
// first, the errors of a missing log or folder, and the progress reported.

#include "RecordingDialogs.h"
#include "RepairCurrentFile.h"
#include "RepairFixture.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <limits>
#include <utility>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace Qt::StringLiterals;
using namespace fixture;

namespace {

// What stands at the log's path before the repair. NotSelected passes an empty path instead, and
// then the settings must not be read at all.
enum class LogState { File, Missing, Folder, NotSelected };
// What stands at the staging path before the first run. Absent and Longer lead to a written block;
// the others must make the repair fail and stay as they were.
enum class StagingState { Absent, Longer, Folder, LinkToFile, DanglingLink, Fifo };

const QString Prompt = u"ファイルを選択、またはドラッグドロップしてください"_s;
// The rows are built before the temporary folder exists, so the messages carry placeholders that
// outcomes() fills in once it knows both paths.
const QString CannotOpen = u"ファイル %log は開けません"_s;
const QString CannotCreateStaging = u"ファイル %staging を作成できません"_s;

// Links and FIFOs in the program's folder are rows on systems that have them.
#ifdef Q_OS_UNIX
bool makeFifo(const QString &path)
{
    return ::mkfifo(QFile::encodeName(path).constData(), 0666) == 0;
}

bool isFifo(const QString &path)
{
    // lstat looks at the entry itself, so a link that leads to a FIFO does not count as one, and
    // nothing is opened, which could block.
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISFIFO(info.st_mode);
}

// What the link says, as written in it.
QString linkText(const QString &path)
{
    char text[4096];
    // readlink writes no terminating NUL, so the returned length alone says where the text ends. A
    // failure gives -1 and becomes a null string.
    const ssize_t length = ::readlink(QFile::encodeName(path).constData(), text, sizeof text);
    return length < 0 ? QString() : QFile::decodeName(QByteArray(text, length));
}
#else
// Lets the call in outcomes() compile where there is no mkfifo. The row that would reach it exists
// only under Q_OS_UNIX.
bool makeFifo(const QString &)
{
    return false;
}

bool isFifo(const QString &)
{
    return false;
}

QString linkText(const QString &path)
{
    return QFileInfo(path).symLinkTarget();
}
#endif

} // namespace

// One data-driven test: each row names the state before, the settings of each run and the state
// expected after, and outcomes() builds, repairs and checks it in a fresh folder.
class TestRepairOutcomes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void outcomes_data();
    void outcomes();
};

void TestRepairOutcomes::outcomes_data()
{
    QTest::addColumn<LogState>("logState");
    QTest::addColumn<QString>("logName");
    QTest::addColumn<QByteArray>("oldBytes");
    QTest::addColumn<StagingState>("stagingBefore");
    // One repair per entry, in this order and through the same context.
    QTest::addColumn<QList<RepairSettings>>("runs");
    // %log and %staging stand for the paths; empty when the repair succeeds.
    QTest::addColumn<QString>("error");
    // Compared only for LogState::File; the other states have checks of their own.
    QTest::addColumn<QByteArray>("expectedLog");
    // A null array means that no staging file may exist afterwards. The value is not looked at in
    // rows that start with a folder, link or FIFO there.
    QTest::addColumn<QByteArray>("expectedStaging");
    QTest::addColumn<QList<RecordingDialogs::Call>>("expectedCalls");

    const QList<RepairSettings> once = {RepairSettings{}};
    // The length is given because the literal contains NULs, at which a plain conversion would
    // stop. Line ends and NULs stand at both ends, where text handling or trimming would show.
    const QByteArray binary = QByteArray("\r\n\0\n\r\0\0\r\r\n\n", 11) + randomBytes(4096, 7) + QByteArray(1, '\0');
    // 2,621,440 + 13 = 2,621,453 bytes: the odd 13 keep the size from being a multiple of any
    // power of two above one.
    const QByteArray moreThanOneChunk = randomBytes((5 << 20) / 2 + 13, 11);

    QTest::newRow("empty log becomes exactly the block")
        << LogState::File << u"a.nylg"_s << QByteArray() << StagingState::Absent << once << QString()
        << DefaultBlock << DefaultBlock << QList<RecordingDialogs::Call>{};
    // The context is built once: a second run must read the numbers afresh.
    QTest::newRow("second repair puts its block in front of the first")
        << LogState::File << u"a.tmp"_s << QByteArray("old") << StagingState::Absent
        << QList<RepairSettings>{RepairSettings{}, RepairSettings{0, 0, 0, 1}} << QString()
        << ZeroBlock + DefaultBlock + "old" << ZeroBlock << QList<RecordingDialogs::Call>{};
    QTest::newRow("CR, LF and NUL bytes follow the block unchanged")
        << LogState::File << u"a.nylg"_s << binary << StagingState::Absent << once << QString()
        << DefaultBlock + binary << DefaultBlock << QList<RecordingDialogs::Call>{};
    QTest::newRow("log of several chunks, not a whole number of them")
        << LogState::File << u"a.nylg"_s << moreThanOneChunk << StagingState::Absent << once << QString()
        << DefaultBlock + moreThanOneChunk << DefaultBlock << QList<RecordingDialogs::Call>{};
    // The four numbers of the settings below appear here in the same order, from image_width to
    // quality; the three layer lines do not come from them.
    const QByteArray extremes = "layer_count=2\r\nlayer_max=2\r\nlayer_last=2\r\n"
                                "image_width=-2147483648\r\nimage_height=2147483647\r\n"
                                "count_lines=-1\r\nquality=0\r\n";
    QTest::newRow("32-bit extremes reach the file as signed decimals")
        << LogState::File << u"a.nylg"_s << QByteArray("x") << StagingState::Absent
        << QList<RepairSettings>{{std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max(), -1, 0}}
        << QString() << extremes + "x" << extremes << QList<RecordingDialogs::Call>{};
    QTest::newRow("longer staging file is emptied before the block goes in")
        << LogState::File << u"a.nylg"_s << QByteArray("old") << StagingState::Longer << once << QString()
        << DefaultBlock + "old" << DefaultBlock << QList<RecordingDialogs::Call>{};
    // The block is expected in the staging file although the repair fails, which pins the order:
    // staging file first, then the log.
    QTest::newRow("missing log: open error after the staging file was written")
        << LogState::Missing << u"gone.nylg"_s << QByteArray() << StagingState::Absent << once << CannotOpen
        << QByteArray() << DefaultBlock << QList<RecordingDialogs::Call>{};
    // The "./" must survive into the message: the comparison changes only the separators, so a
    // repair that tidied the path would fail here.
    QTest::newRow("missing log: the path is shown as it was given")
        << LogState::Missing << u"./gone.nylg"_s << QByteArray() << StagingState::Absent << once << CannotOpen
        << QByteArray() << DefaultBlock << QList<RecordingDialogs::Call>{};
    QTest::newRow("folder as log: open error")
        << LogState::Folder << u"folder.nylg"_s << QByteArray() << StagingState::Absent << once << CannotOpen
        << QByteArray() << DefaultBlock << QList<RecordingDialogs::Call>{};
    // The staging file comes first, so this failure has to happen before a byte of the log
    // changes.
    QTest::newRow("staging file that is a folder cannot be created; log untouched")
        << LogState::File << u"a.nylg"_s << QByteArray("old") << StagingState::Folder << once
        << CannotCreateStaging << QByteArray("old") << QByteArray() << QList<RecordingDialogs::Call>{};
#ifdef Q_OS_UNIX
    // Only a regular file is replaced: a link's target is neither written nor
    // created, and a FIFO is not opened (which would wait for a writer).
    for (const auto &[name, state] : {std::pair{"staging file that is a link to a file", StagingState::LinkToFile},
                                      std::pair{"staging file that is a dangling link", StagingState::DanglingLink},
                                      std::pair{"staging file that is a FIFO", StagingState::Fifo}}) {
        QTest::newRow(qPrintable(QString::fromLatin1(name) + u" cannot be created; log untouched"_s))
            << LogState::File << u"a.nylg"_s << QByteArray("old") << state << once << CannotCreateStaging
            << QByteArray("old") << QByteArray() << QList<RecordingDialogs::Call>{};
    }
#endif
    // The calls are compared as an ordered list, so the beep has to come before the message.
    QTest::newRow("no log selected: prompt, nothing written")
        << LogState::NotSelected << QString() << QByteArray() << StagingState::Absent << once << QString()
        << QByteArray() << QByteArray()
        << QList<RecordingDialogs::Call>{RecordingDialogs::beep(zeved::Beep::Information),
                                         RecordingDialogs::message(Prompt)};
}

void TestRepairOutcomes::outcomes()
{
    QFETCH(LogState, logState);
    QFETCH(QString, logName);
    QFETCH(QByteArray, oldBytes);
    QFETCH(StagingState, stagingBefore);
    QFETCH(QList<RepairSettings>, runs);
    QFETCH(QString, error);
    QFETCH(QByteArray, expectedLog);
    QFETCH(QByteArray, expectedStaging);
    QFETCH(QList<RecordingDialogs::Call>, expectedCalls);

    Folders folders;
    QVERIFY(folders.root.isValid());
    const QString log = logState == LogState::NotSelected ? QString() : folders.root.path() + u'/' + logName;
    if (logState == LogState::File)
        QVERIFY(writeBytes(log, oldBytes));
    if (logState == LogState::Folder)
        QVERIFY(QDir().mkdir(log));
    // If the repair only wrote over the start of these 300 bytes, a tail of x would remain and the
    // comparison with the block would fail.
    if (stagingBefore == StagingState::Longer)
        QVERIFY(writeBytes(folders.staging, QByteArray(300, 'x')));
    if (stagingBefore == StagingState::Folder)
        QVERIFY(QDir().mkdir(folders.staging));
    // The target lies beside the log, not in the program's folder, so it also counts in the folder
    // listing at the end.
    const QString linkTarget = folders.root.filePath(u"target.txt"_s);
    if (stagingBefore == StagingState::LinkToFile)
        QVERIFY(writeBytes(linkTarget, "target") && QFile::link(linkTarget, folders.staging));
    if (stagingBefore == StagingState::DanglingLink)
        QVERIFY(QFile::link(linkTarget, folders.staging));
    if (stagingBefore == StagingState::Fifo)
        QVERIFY(makeFifo(folders.staging));

    RecordingDialogs dialogs;
    RepairSettings current;
    int settingsReads = 0;
    QList<std::pair<qint64, qint64>> progress;
    // The callbacks hold references to current, settingsReads and progress, so changing current
    // between runs changes what the next repair reads, without a new context.
    const RepairContext context{log, [&] { ++settingsReads; return current; }, folders.programFolder,
                                dialogs, [&](qint64 done, qint64 total) { progress.append({done, total}); },
                                folders.state};
    QString thrown;
    for (const RepairSettings &settings : runs) {
        // With two runs the log grows from "old" to DefaultBlock + "old" and then to ZeroBlock +
        // DefaultBlock + "old", while the staging file keeps only the last block.
        current = settings;
        // Each run counts from its own start; without clearing, the second run would look like
        // progress going back.
        progress.clear();
        thrown = repairAndCatch(context);
        // Stops at the first error, so that a later run cannot overwrite it with an empty string.
        if (!thrown.isEmpty())
            break;
    }

    // The paths as the user reads them: with backslashes on Windows.
    QCOMPARE(thrown, QString(error)
                         .replace(u"%log"_s, QDir::toNativeSeparators(log))
                         .replace(u"%staging"_s, QDir::toNativeSeparators(folders.staging)));
    QCOMPARE(dialogs.calls, expectedCalls);
    // One read per run, also in the rows that end in an error: the numbers are read before the
    // staging file or the log can fail.
    QCOMPARE(settingsReads, logState == LogState::NotSelected ? 0 : runs.size());

    switch (logState) {
    case LogState::File:
        QCOMPARE(readBytes(log), expectedLog);
        break;
    case LogState::Missing:
        QVERIFY(!QFileInfo::exists(log));
        break;
    case LogState::Folder:
        QVERIFY(QFileInfo(log).isDir());
        QVERIFY(entries(log).isEmpty());
        break;
    case LogState::NotSelected:
        break;
    }
    // Entries the repair must refuse come first, since expectedStaging says nothing about them;
    // only then does null mean absent and anything else the exact bytes.
    if (stagingBefore == StagingState::Folder) {
        QVERIFY(QFileInfo(folders.staging).isDir());
    } else if (stagingBefore == StagingState::LinkToFile || stagingBefore == StagingState::DanglingLink) {
        QCOMPARE(linkText(folders.staging), linkTarget);
        QCOMPARE(readBytes(linkTarget), stagingBefore == StagingState::LinkToFile ? QByteArray("target") : QByteArray());
        // Empty bytes alone could also come from an empty target that the repair created through
        // the dangling link, so its existence is checked too.
        QCOMPARE(QFileInfo::exists(linkTarget), stagingBefore == StagingState::LinkToFile);
    } else if (stagingBefore == StagingState::Fifo) {
        // Only the type is checked; reading a FIFO that has no writer would hang the test.
        QVERIFY(isFifo(folders.staging));
    } else if (expectedStaging.isNull()) {
        QVERIFY(!QFileInfo::exists(folders.staging));
    } else {
        QCOMPARE(readBytes(folders.staging), expectedStaging);
        // After a success the log has to begin with the very bytes that the staging file holds.
        if (error.isEmpty())
            QVERIFY(readBytes(log).startsWith(expectedStaging));
    }

    // Nothing is left beside the log: no temporary file, no second copy.
    QStringList expectedEntries = {u"program"_s};
    // A missing log must not appear, so only a file or a folder adds its name to the program's
    // folder.
    if (logState == LogState::File || logState == LogState::Folder)
        expectedEntries.append(QFileInfo(log).fileName());
    if (stagingBefore == StagingState::LinkToFile)
        expectedEntries.append(u"target.txt"_s);
    // The lists are compared in order, and names were appended as the cases came: "program",
    // "a.nylg" becomes "a.nylg", "program".
    expectedEntries.sort();
    QCOMPARE(entries(folders.root.path()), expectedEntries);

    // The window's progress bar: never going back, and full at the end.
    for (qsizetype i = 1; i < progress.size(); ++i)
        QVERIFY(progress[i].first >= progress[i - 1].first);
    // The total is the size of the finished log, block included, and the last report must reach
    // it. For an empty log no report is demanded, and after an error the last one is not checked.
    if (error.isEmpty() && !oldBytes.isEmpty()) {
        QVERIFY(!progress.isEmpty());
        QCOMPARE(progress.last(), std::make_pair(expectedLog.size(), expectedLog.size()));
    }
}

// Runs the test without creating an application object, so nothing here may depend on one or on an
// event loop.
QTEST_APPLESS_MAIN(TestRepairOutcomes)
#include "tst_repairoutcomes.moc"
