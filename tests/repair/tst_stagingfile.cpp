// The staging file written through a new file that takes Temp.txt's place:
// the same steps and the same tables on Linux and on Windows. The block lands
// whole, or the folder is said to take no new file, or Temp.txt is refused
// and kept; nothing is left beside it or in the state folder either way. Two
// repairs at once each read back their own block, and a new file that a kill
// left goes at the next start.

#include "HeaderBlock.h"
#include "InterruptedRepairs.h"
#include "LeftoverNote.h"
#include "RepairError.h"
#include "RepairFixture.h"
#include "StagingFile.h"

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTest>

#include <atomic>
#include <optional>
#include <thread>

using namespace Qt::StringLiterals;
using namespace fixture;

namespace {

// What lies at the folder's path or at its Temp.txt before the block is staged.
enum class Before { NoTempTxt, NoFolder, FileForFolder, LongerTempTxt, ReadOnlyTempTxt, FolderForTempTxt };
enum class Outcome { Staged, NoNewFileHere, Refused };

const QByteArray OldBytes = QByteArray(300, 'x');

QStringList linesFor(qint32 lineCount)
{
    return headerBlockLines({900, 1200, lineCount, 1});
}

// What a start tells the user.
struct ToldMessages : UserFeedback
{
    void messageBeep(zeved::Beep) override {}
    void showMessage(const QString &text) override { told.append(text); }
    QStringList told;
};

} // namespace

class TestStagingFile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void stageBlock_data();
    void stageBlock();
    void twoRepairsAtOnceNeverMixTheirBlocks();
    void startRemovesWhatAKillLeft_data();
    void startRemovesWhatAKillLeft();
};

void TestStagingFile::stageBlock_data()
{
    QTest::addColumn<Before>("before");
    QTest::addColumn<Outcome>("outcome");

    QTest::newRow("a folder without Temp.txt: staged there") << Before::NoTempTxt << Outcome::Staged;
    // As an installation the user may not write to says; the caller then
    // tries the state folder.
    QTest::newRow("a folder that is not there: no new file here") << Before::NoFolder << Outcome::NoNewFileHere;
    QTest::newRow("a file where the folder would be: no new file here")
        << Before::FileForFolder << Outcome::NoNewFileHere;

    QTest::newRow("a plain Temp.txt longer than the block: replaced whole")
        << Before::LongerTempTxt << Outcome::Staged;
    QTest::newRow("a read-only Temp.txt: refused, kept") << Before::ReadOnlyTempTxt << Outcome::Refused;
    QTest::newRow("a folder named Temp.txt: refused, kept") << Before::FolderForTempTxt << Outcome::Refused;
}

void TestStagingFile::stageBlock()
{
    QFETCH(Before, before);
    QFETCH(Outcome, outcome);

    Folders folders;
    QVERIFY(folders.root.isValid() && folders.stateHome.isValid());
    QString folder = folders.programFolder;
    if (before == Before::NoFolder) {
        folder = folders.root.filePath(u"no-such-folder"_s);
    } else if (before == Before::FileForFolder) {
        folder = folders.root.filePath(u"a-file"_s);
        QVERIFY(writeBytes(folder, OldBytes));
    }
    const QString path = stagingFilePath(folder);
    if (before == Before::LongerTempTxt || before == Before::ReadOnlyTempTxt)
        QVERIFY(writeBytes(path, OldBytes));
    if (before == Before::ReadOnlyTempTxt)
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ReadUser));
    const auto writable = qScopeGuard([&] {
        if (before == Before::ReadOnlyTempTxt)
            QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    });
    if (before == Before::FolderForTempTxt)
        QVERIFY(QDir().mkdir(path));

    std::optional<StagedBlock> staged;
    QString error;
    try {
        staged = stageBlockIn(folder, folders.state, DefaultBlock);
    } catch (const RepairError &caught) {
        error = caught.text();
    }

    switch (outcome) {
    case Outcome::Staged:
        QCOMPARE(error, QString());
        QVERIFY(staged);
        QCOMPARE(staged->path, path);
        QCOMPARE(staged->bytes, DefaultBlock);
        QCOMPARE(readBytes(path), DefaultBlock);
        break;
    case Outcome::NoNewFileHere:
        QCOMPARE(error, QString());
        QVERIFY(!staged);
        break;
    case Outcome::Refused:
        QCOMPARE(error, u"ファイル %1 を作成できません"_s.arg(QDir::toNativeSeparators(path)));
        if (before == Before::FolderForTempTxt)
            QVERIFY(QFileInfo(path).isDir());
        else
            QCOMPARE(readBytes(path), OldBytes);
        break;
    }
    // The new file went, or took Temp.txt's name; its note went with it.
    if (before == Before::NoFolder)
        QVERIFY(!QFileInfo::exists(folder));
    else if (before == Before::FileForFolder)
        QCOMPARE(readBytes(folder), OldBytes);
    else
        QCOMPARE(entries(folder), QStringList{u"Temp.txt"_s});
    QCOMPARE(entries(folders.state), QStringList());
}

void TestStagingFile::twoRepairsAtOnceNeverMixTheirBlocks()
{
    Folders folders;
    QVERIFY(folders.root.isValid() && folders.stateHome.isValid());
    std::atomic<int> mixed = 0;
    std::atomic<int> failed = 0;
    const auto repairs = [&](qint32 lineCount) {
        const QByteArray own = headerBlockBytes(linesFor(lineCount));
        for (int round = 0; round < 100; ++round) {
            try {
                if (stageHeaderBlock(folders.programFolder, folders.state, linesFor(lineCount)).bytes != own)
                    ++mixed;
            } catch (const RepairError &) {
                ++failed;
            }
        }
    };
    std::thread first(repairs, 1111);
    std::thread second(repairs, 2222222);
    first.join();
    second.join();
    QCOMPARE(mixed.load(), 0);
    QCOMPARE(failed.load(), 0);
    const QByteArray last = readBytes(folders.staging);
    QVERIFY(last == headerBlockBytes(linesFor(1111)) || last == headerBlockBytes(linesFor(2222222)));
    QCOMPARE(entries(folders.programFolder), QStringList{u"Temp.txt"_s});
    QCOMPARE(entries(folders.state), QStringList());
}

void TestStagingFile::startRemovesWhatAKillLeft_data()
{
    // Whether the repair that made the new file still runs: its note held.
    QTest::addColumn<bool>("running");
    QTest::newRow("killed before its new file took Temp.txt's name: the new file goes") << false;
    QTest::newRow("another instance's repair, still running: its new file stays") << true;
}

// What a kill leaves between the note and the rename: the note, let go by the
// process's end, and the new file beside Temp.txt under the name the staging
// gives it, which the start must take for one of its own.
void TestStagingFile::startRemovesWhatAKillLeft()
{
    QFETCH(bool, running);
    Folders folders;
    QVERIFY(folders.root.isValid() && folders.stateHome.isValid());
    QVERIFY(writeBytes(folders.staging, OldBytes));
    const QString newFile = newStagingFilePath(folders.programFolder);
    std::optional<LeftoverNote> note;
    note.emplace(folders.state, newFile);
    QVERIFY(note->isOpen());
    QVERIFY(writeBytes(newFile, DefaultBlock));
    if (!running)
        note->keep();

    ToldMessages start;
    RestoreInterruptedRepairs(folders.state, start);

    QCOMPARE(start.told, QStringList());
    QCOMPARE(readBytes(folders.staging), OldBytes);
    QCOMPARE(entries(folders.programFolder),
             running ? (QStringList{u"Temp.txt"_s, QFileInfo(newFile).fileName()}) : QStringList{u"Temp.txt"_s});
    QCOMPARE(entries(folders.state).size(), running ? 1 : 0);
}

QTEST_MAIN(TestStagingFile)
#include "tst_stagingfile.moc"
