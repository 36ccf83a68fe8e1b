// The staging file on Windows: written whole beside the program or, where
// that folder cannot take a new one, in the user's state folder; refused where
// the user made Temp.txt something else than a plain file; never reported as
// written when it was not. (Two repairs at once: tst_stagingfile, on both
// systems.)

#include "HeaderBlock.h"
#include "RepairError.h"
#include "ScriptedVolume.h"
#include "StagingFile.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <thread>
#include <utility>

#include <windows.h>

using namespace Qt::StringLiterals;

namespace {

QStringList linesFor(qint32 lineCount)
{
    return headerBlockLines({900, 1200, lineCount, 1});
}

std::wstring wide(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

QByteArray read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString cannotCreate(const QString &path)
{
    return u"ファイル %1 を作成できません"_s.arg(QDir::toNativeSeparators(path));
}

// Everything in the folder but what the test put there.
QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// Another program's handle on a file for as long as it lives.
struct ForeignHandle
{
    ForeignHandle(const QString &path, DWORD sharing)
        : handle(CreateFileW(wide(path).c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr))
    {
    }
    ~ForeignHandle() { close(); }
    void close()
    {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(std::exchange(handle, INVALID_HANDLE_VALUE));
    }
    HANDLE handle;
};

} // namespace

class TestWindowsStaging : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void blockIsWrittenBesideTheProgram();
    void folderThatTakesNoFileFallsBackToTheStateFolder();
    void whereTheBlockIsStaged_data();
    void whereTheBlockIsStaged();
    void stagingFileHeldBrieflyIsWaitedFor();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_program;
    QString m_state;
};

void TestWindowsStaging::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_program = m_dir->filePath(u"プログラム"_s);
    m_state = m_dir->filePath(u"state/zeved"_s);
    QVERIFY(QDir().mkpath(m_program));
}

void TestWindowsStaging::blockIsWrittenBesideTheProgram()
{
    QVERIFY(QFile::copy(QFINDTESTDATA("tst_windowsstaging.cpp"), stagingFilePath(m_program)));
    const StagedBlock staged = stageHeaderBlock(m_program, m_state, linesFor(6000));
    const QByteArray block = headerBlockBytes(linesFor(6000));
    QCOMPARE(staged.path, stagingFilePath(m_program));
    QCOMPARE(staged.bytes, block);
    QCOMPARE(read(staged.path), block);
    QCOMPARE(entries(m_program), QStringList{u"Temp.txt"_s});
    QCOMPARE(entries(m_state), QStringList());
}

void TestWindowsStaging::folderThatTakesNoFileFallsBackToTheStateFolder()
{
    // A program folder that cannot take a file, as one under Program Files;
    // here it does not exist, which Windows reports the same way to the caller.
    const QString gone = m_dir->filePath(u"no-such-folder"_s);
    const StagedBlock staged = stageHeaderBlock(gone, m_state, linesFor(7));
    QCOMPARE(staged.path, stagingFilePath(m_state));
    QCOMPARE(read(staged.path), headerBlockBytes(linesFor(7)));
    QCOMPARE(entries(m_state), QStringList{u"Temp.txt"_s});
    QVERIFY(!QFileInfo::exists(gone));
}

void TestWindowsStaging::whereTheBlockIsStaged_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("stateFolderUsable");
    // Where the block lands: beside the program or in the state folder; or
    // nowhere, refused naming the program's Temp.txt or the state folder's.
    QTest::addColumn<QString>("landsIn");
    // OneDrive makes every file it synced a reparse point of its own: once it
    // synced Temp.txt beside a program on the Desktop, that one is replaced
    // like any file.
    QTest::newRow("a Temp.txt that OneDrive synced") << u"cloud"_s << false << u"program"_s;
    // What the user made of Temp.txt is left alone: a link's target was meant
    // by whoever made it.
    QTest::newRow("a symbolic link named Temp.txt") << u"link"_s << true << u"refused program"_s;
    QTest::newRow("a junction named Temp.txt") << u"junction"_s << true << u"refused program"_s;
    QTest::newRow("a folder named Temp.txt") << u"folder"_s << true << u"refused program"_s;
    QTest::newRow("a read-only Temp.txt") << u"read-only"_s << true << u"refused program"_s;
    // An editor, or a sync client, that holds it without letting it be
    // replaced, for longer than a repair waits.
    QTest::newRow("a Temp.txt held for good") << u"held"_s << true << u"state"_s;
    QTest::newRow("a Temp.txt held for good, no state folder to be had") << u"held"_s << false << u"refused state"_s;
}

void TestWindowsStaging::whereTheBlockIsStaged()
{
    QFETCH(QString, kind);
    QFETCH(bool, stateFolderUsable);
    QFETCH(QString, landsIn);
    const QString path = stagingFilePath(m_program);
    if (kind == u"folder"_s) {
        QVERIFY(QDir().mkdir(path));
    } else {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("old") == 3);
    }
    if (kind == u"read-only"_s)
        QVERIFY(SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_READONLY));
    const auto writable = qScopeGuard([&] { SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_NORMAL); });
    if (!stateFolderUsable) {
        // A file where the state folder would be.
        QVERIFY(QDir().mkpath(QFileInfo(m_state).path()));
        QFile blocker(m_state);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    ScriptedVolume volume;
    if (kind == u"link"_s)
        volume.tags.insert(ScriptedVolume::tail(path), IO_REPARSE_TAG_SYMLINK);
    if (kind == u"junction"_s)
        volume.tags.insert(ScriptedVolume::tail(path), IO_REPARSE_TAG_MOUNT_POINT);
    if (kind == u"cloud"_s)
        volume.tags.insert(ScriptedVolume::tail(path), IO_REPARSE_TAG_CLOUD_3);
    ForeignHandle holder(path, FILE_SHARE_READ);
    if (kind != u"held"_s)
        holder.close();

    const QByteArray block = headerBlockBytes(linesFor(1));
    QString error;
    StagedBlock staged;
    try {
        staged = stageHeaderBlock(m_program, m_state, linesFor(1));
    } catch (const RepairError &caught) {
        error = caught.text();
    }
    holder.close();

    if (landsIn.startsWith(u"refused"_s)) {
        QCOMPARE(error, cannotCreate(stagingFilePath(landsIn.endsWith(u"state"_s) ? m_state : m_program)));
    } else {
        QCOMPARE(error, QString());
        QCOMPARE(staged.bytes, block);
        QCOMPARE(staged.path, stagingFilePath(landsIn == u"state"_s ? m_state : m_program));
        QCOMPARE(read(staged.path), block);
    }
    if (landsIn != u"program"_s && kind != u"folder"_s)
        QCOMPARE(read(path), QByteArray("old"));
    QCOMPARE(entries(m_program), QStringList{u"Temp.txt"_s});
    if (stateFolderUsable)
        QCOMPARE(entries(m_state), landsIn == u"state"_s ? QStringList{u"Temp.txt"_s} : QStringList());
}

void TestWindowsStaging::stagingFileHeldBrieflyIsWaitedFor()
{
    // An indexer or antivirus that opens the file without letting it be
    // replaced, and lets go a moment later.
    const QString path = stagingFilePath(m_program);
    QVERIFY(QFile::copy(QFINDTESTDATA("tst_windowsstaging.cpp"), path));
    ForeignHandle holder(path, FILE_SHARE_READ);
    QVERIFY(holder.handle != INVALID_HANDLE_VALUE);
    std::thread release([&holder] {
        Sleep(300);
        holder.close();
    });
    const auto join = qScopeGuard([&release] { release.join(); });
    const StagedBlock staged = stageHeaderBlock(m_program, m_state, linesFor(3));
    QCOMPARE(read(staged.path), headerBlockBytes(linesFor(3)));
    QCOMPARE(entries(m_program), QStringList{u"Temp.txt"_s});
}

QTEST_MAIN(TestWindowsStaging)
#include "tst_windowsstaging.moc"
