// The staging file written through a new file that takes Temp.txt's place:
// the same steps and the same table on Linux and on Windows. The block lands
// whole, or the folder is said to take no new file, or Temp.txt is refused
// and kept; nothing is left beside it or in the state folder either way.

#include "RepairError.h"
#include "RepairFixture.h"
#include "StagingFile.h"

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace fixture;

namespace {

// What lies at the folder's path or at its Temp.txt before the block is staged.
enum class Before { NoTempTxt, NoFolder, FileForFolder, LongerTempTxt, ReadOnlyTempTxt, FolderForTempTxt };
enum class Outcome { Staged, NoNewFileHere, Refused };

const QByteArray OldBytes = QByteArray(300, 'x');

} // namespace

class TestNewStagingFile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void stageBlock_data();
    void stageBlock();
};

void TestNewStagingFile::stageBlock_data()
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

void TestNewStagingFile::stageBlock()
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

QTEST_MAIN(TestNewStagingFile)
#include "tst_newstagingfile.moc"
