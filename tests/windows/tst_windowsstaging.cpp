// The staging file on Windows: written whole beside the program or, where
// that folder takes no file, in the user's state folder; never mixed between
// two repairs; never reported as written when it was not.

#include "HeaderBlock.h"
#include "RepairError.h"
#include "StagingFile.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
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
    void stagingFileThatMayNotBeReplacedIsRefused_data();
    void stagingFileThatMayNotBeReplacedIsRefused();
    void stagingFileHeldBrieflyIsWaitedFor();
    void stagingFileHeldForGoodFailsAndLeavesNothing();
    void twoRepairsAtOnceNeverMixTheirBlocks();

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

void TestWindowsStaging::stagingFileThatMayNotBeReplacedIsRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a folder named Temp.txt") << u"folder"_s;
    QTest::newRow("a read-only Temp.txt") << u"read-only"_s;
}

void TestWindowsStaging::stagingFileThatMayNotBeReplacedIsRefused()
{
    QFETCH(QString, kind);
    const QString path = stagingFilePath(m_program);
    if (kind == u"folder"_s) {
        QVERIFY(QDir().mkdir(path));
    } else {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("old") == 3);
        file.close();
        QVERIFY(SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_READONLY));
    }
    try {
        stageHeaderBlock(m_program, m_state, linesFor(1));
        QFAIL("the staging file was replaced");
    } catch (const RepairError &error) {
        QCOMPARE(error.text(), cannotCreate(path));
    }
    QCOMPARE(entries(m_program), QStringList{u"Temp.txt"_s});
    if (kind != u"folder"_s) {
        QCOMPARE(read(path), QByteArray("old"));
        SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_NORMAL);
    }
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

void TestWindowsStaging::stagingFileHeldForGoodFailsAndLeavesNothing()
{
    const QString path = stagingFilePath(m_program);
    QVERIFY(QFile::copy(QFINDTESTDATA("tst_windowsstaging.cpp"), path));
    const QByteArray before = read(path);
    ForeignHandle holder(path, FILE_SHARE_READ);
    QVERIFY(holder.handle != INVALID_HANDLE_VALUE);
    try {
        stageHeaderBlock(m_program, m_state, linesFor(3));
        QFAIL("reported as staged while another program held the file");
    } catch (const RepairError &error) {
        QCOMPARE(error.text(), cannotCreate(path));
    }
    holder.close();
    QCOMPARE(read(path), before);
    QCOMPARE(entries(m_program), QStringList{u"Temp.txt"_s});
}

void TestWindowsStaging::twoRepairsAtOnceNeverMixTheirBlocks()
{
    std::atomic<int> mixed = 0;
    std::atomic<int> failed = 0;
    const auto repairs = [&](qint32 lineCount) {
        const QByteArray own = headerBlockBytes(linesFor(lineCount));
        for (int round = 0; round < 100; ++round) {
            try {
                if (stageHeaderBlock(m_program, m_state, linesFor(lineCount)).bytes != own)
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
    const QByteArray last = read(stagingFilePath(m_program));
    QVERIFY(last == headerBlockBytes(linesFor(1111)) || last == headerBlockBytes(linesFor(2222222)));
    QCOMPARE(entries(m_program), QStringList{u"Temp.txt"_s});
}

QTEST_MAIN(TestWindowsStaging)
#include "tst_windowsstaging.moc"
