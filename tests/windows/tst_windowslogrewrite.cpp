// The log rewrite on Windows' own terms: what ReplaceFileW keeps, when the
// log is rewritten in place behind a copy, and what another program's handle
// on the log does to a repair.

#include "FileErrors.h"
#include "FileNameBytes.h"
#include "LogRewrite.h"
#include "RecordText.h"
#include "RepairError.h"
#include "TestFiles.h"
#include "WindowsFile.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <optional>
#include <thread>
#include <utility>

#include <windows.h>

using namespace Qt::StringLiterals;
using testfiles::writeFile;
using testfiles::read;
using testfiles::entries;

namespace {

const QByteArray Block = "block\r\n";

std::wstring wide(const QString &path)
{
    QString native = QDir::toNativeSeparators(path);
    if (native.size() >= 3 && native.at(1) == u':')
        native.prepend(u"\\\\?\\"_s);
    return native.toStdWString();
}

FILETIME creationTime(const QString &path)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data);
    return data.ftCreationTime;
}

bool setCreationTime(const QString &path, FILETIME time)
{
    HANDLE file = CreateFileW(wide(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool set = SetFileTime(file, &time, nullptr, nullptr);
    CloseHandle(file);
    return set;
}

// Wine on a Linux file system accepts a creation time and forgets it.
bool keepsCreationTimes(const QString &folder)
{
    const QString probe = QDir(folder).filePath(u"probe"_s);
    FILETIME past{};
    past.dwHighDateTime = 0x01C00000;
    const bool kept = writeFile(probe, "probe") && setCreationTime(probe, past)
        && creationTime(probe).dwHighDateTime == past.dwHighDateTime;
    QFile::remove(probe);
    return kept;
}

// A big log, so that a repair reports its progress many times.
QByteArray bigLog()
{
    QByteArray bytes;
    for (int line = 0; bytes.size() < (5 << 20); ++line)
        bytes += "stroke " + QByteArray::number(line) + "\n";
    return bytes;
}

class Handle
{
public:
    Handle(const QString &path, DWORD access, DWORD sharing)
        : m_handle(CreateFileW(wide(path).c_str(), access, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                               nullptr))
    {
    }
    ~Handle() { close(); }
    bool isOpen() const { return m_handle != INVALID_HANDLE_VALUE; }
    void close()
    {
        if (isOpen())
            CloseHandle(std::exchange(m_handle, INVALID_HANDLE_VALUE));
    }

private:
    HANDLE m_handle;
};

} // namespace

class TestWindowsLogRewrite : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void logIsReplacedKeepingWhatItHas_data();
    void logIsReplacedKeepingWhatItHas();
    void hardLinkedLogIsRewrittenInPlace();
    void failureDuringTheInPlaceMovePutsTheOldBytesBack_data();
    void failureDuringTheInPlaceMovePutsTheOldBytesBack();
    void logThatIsNoFileIsRefused_data();
    void logThatIsNoFileIsRefused();
    void logHeldByAnotherProgram_data();
    void logHeldByAnotherProgram();
    void driveRelativePathIsResolvedForTheNextStart();
    void noOtherProgramWritesTheLogDuringARepair_data();
    void noOtherProgramWritesTheLogDuringARepair();
    void newerLogSavedOverItDuringARepairIsKept();
    void deniedAccessIsAskedAgainOnlyWhileItMayPass();
    void recordedNamesKeepEveryUnit_data();
    void recordedNamesKeepEveryUnit();

private:
    void repairExpectingError(const QString &path, const QString &error, const CopyProgress &progress = {});

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_logs;
    QString m_state;
};

void TestWindowsLogRewrite::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_logs = m_dir->filePath(u"ログ"_s);
    m_state = m_dir->filePath(u"state"_s);
    QVERIFY(QDir().mkpath(m_logs));
}

void TestWindowsLogRewrite::repairExpectingError(const QString &path, const QString &error,
                                                 const CopyProgress &progress)
{
    try {
        prependToFile(path, Block, m_state, progress);
        QFAIL("the repair succeeded");
    } catch (const RepairError &caught) {
        QCOMPARE(caught.text(), error);
    }
}

void TestWindowsLogRewrite::logIsReplacedKeepingWhatItHas_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<DWORD>("attributes");
    QTest::newRow("plain") << u"a.nylg"_s << DWORD(FILE_ATTRIBUTE_NORMAL);
    QTest::newRow("hidden and system") << u"隠し.tmp"_s << DWORD(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    // <name>.XXXXXX beside it would be longer than a name may be.
    QTest::newRow("250-character name") << QString(245, u'a') + u".nylg"_s << DWORD(FILE_ATTRIBUTE_NORMAL);
}

void TestWindowsLogRewrite::logIsReplacedKeepingWhatItHas()
{
    QFETCH(QString, name);
    QFETCH(DWORD, attributes);
    const QString path = QDir(m_logs).filePath(name);
    QVERIFY(writeFile(path, "old"));
    QVERIFY(SetFileAttributesW(wide(path).c_str(), attributes));
    // Far enough back that a new file could not carry it by chance.
    FILETIME past{};
    past.dwHighDateTime = 0x01D00000;
    QVERIFY(setCreationTime(path, past));

    QVector<qint64> reported;
    prependToFile(path, Block, m_state, [&](qint64 done, qint64 total) {
        QVERIFY(done <= total);
        reported.append(done);
    });

    QCOMPARE(read(path), Block + "old");
    // Rewritten, it is marked for the next backup, as any changed file is.
    constexpr DWORD Compared = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
    QCOMPARE(GetFileAttributesW(wide(path).c_str()) & Compared, (attributes & Compared) | FILE_ATTRIBUTE_ARCHIVE);
    if (keepsCreationTimes(m_logs))
        QCOMPARE(creationTime(path).dwHighDateTime, past.dwHighDateTime);
    else
        qInfo("This file system keeps no creation time of its own: not compared.");
    QCOMPARE(entries(m_logs), QStringList{name});
    QVERIFY(!reported.isEmpty());
    QCOMPARE(reported.last(), qint64(Block.size() + 3));
    SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_NORMAL);
}

void TestWindowsLogRewrite::hardLinkedLogIsRewrittenInPlace()
{
    const QString path = QDir(m_logs).filePath(u"a.nylg"_s);
    const QString other = QDir(m_logs).filePath(u"link.nylg"_s);
    const QByteArray old = bigLog();
    QVERIFY(writeFile(path, old));
    QVERIFY(CreateHardLinkW(wide(other).c_str(), wide(path).c_str(), nullptr));

    prependToFile(path, Block, m_state);

    QCOMPARE(read(path), Block + old);
    QCOMPARE(read(other), Block + old);
    // Nothing is left of the copy the move stood behind.
    QCOMPARE(entries(m_state), QStringList());
    QCOMPARE(entries(m_logs), (QStringList{u"a.nylg"_s, u"link.nylg"_s}));
}

void TestWindowsLogRewrite::failureDuringTheInPlaceMovePutsTheOldBytesBack_data()
{
    QTest::addColumn<int>("failAt");
    QTest::addColumn<bool>("repairError");
    // The copy to the state folder reports first, then the move into the log.
    QTest::newRow("while the old bytes are copied away") << 2 << true;
    QTest::newRow("halfway through the move") << 8 << true;
    QTest::newRow("the progress report throws something else") << 8 << false;
}

void TestWindowsLogRewrite::failureDuringTheInPlaceMovePutsTheOldBytesBack()
{
    QFETCH(int, failAt);
    QFETCH(bool, repairError);
    const QString path = QDir(m_logs).filePath(u"a.nylg"_s);
    const QString other = QDir(m_logs).filePath(u"link.nylg"_s);
    const QByteArray old = bigLog();
    QVERIFY(writeFile(path, old));
    QVERIFY(CreateHardLinkW(wide(other).c_str(), wide(path).c_str(), nullptr));

    int reports = 0;
    const CopyProgress failing = [&](qint64, qint64) {
        if (++reports != failAt)
            return;
        if (repairError)
            throw FileErrors::writeError();
        throw std::runtime_error("stopped");
    };
    if (repairError) {
        repairExpectingError(path, FileErrors::writeError().text(), failing);
    } else {
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, prependToFile(path, Block, m_state, failing));
    }
    QCOMPARE(read(path), old);
    QCOMPARE(entries(m_state), QStringList());
}

void TestWindowsLogRewrite::logThatIsNoFileIsRefused_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("makeFolder");
    QTest::newRow("a serial port's name") << u"COM1.nylg"_s << false;
    QTest::newRow("the null device's name") << u"NUL.tmp"_s << false;
    QTest::newRow("a folder") << u"folder.nylg"_s << true;
    QTest::newRow("nothing there") << u"missing.nylg"_s << false;
}

void TestWindowsLogRewrite::logThatIsNoFileIsRefused()
{
    QFETCH(QString, name);
    QFETCH(bool, makeFolder);
    const QString path = QDir(m_logs).filePath(name);
    if (makeFolder)
        QVERIFY(QDir().mkdir(path));
    repairExpectingError(path, FileErrors::cannotOpen(path).text());
    QCOMPARE(entries(m_logs), makeFolder ? QStringList{name} : QStringList());
    QVERIFY(!QFileInfo::exists(m_state));
}

void TestWindowsLogRewrite::logHeldByAnotherProgram_data()
{
    QTest::addColumn<DWORD>("access");
    QTest::addColumn<DWORD>("sharing");
    QTest::addColumn<int>("heldForMs");
    // Whether the refusal says the log cannot be opened (it cannot be read
    // without letting another write it) rather than created anew.
    QTest::addColumn<bool>("cannotOpen");
    QTest::newRow("read-only attribute") << DWORD(0) << DWORD(0) << 0 << false;
    QTest::newRow("held without write sharing, for good")
        << DWORD(GENERIC_READ) << DWORD(FILE_SHARE_READ) << -1 << false;
    // A chat client recording the log, through the C runtime's fopen().
    QTest::newRow("held for writing, sharing reading and writing, for good")
        << DWORD(GENERIC_WRITE) << DWORD(FILE_SHARE_READ | FILE_SHARE_WRITE) << -1 << true;
    QTest::newRow("held without any sharing, for good") << DWORD(GENERIC_READ) << DWORD(0) << -1 << true;
    QTest::newRow("held without any sharing, briefly") << DWORD(GENERIC_READ) << DWORD(0) << 300 << false;
    QTest::newRow("held for writing, briefly")
        << DWORD(GENERIC_WRITE) << DWORD(FILE_SHARE_READ | FILE_SHARE_WRITE) << 300 << false;
}

void TestWindowsLogRewrite::logHeldByAnotherProgram()
{
    QFETCH(DWORD, access);
    QFETCH(DWORD, sharing);
    QFETCH(int, heldForMs);
    QFETCH(bool, cannotOpen);
    const QString path = QDir(m_logs).filePath(u"held.nylg"_s);
    QVERIFY(writeFile(path, "old"));
    if (heldForMs == 0)
        QVERIFY(SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_READONLY));
    const auto normal = qScopeGuard([&] { SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_NORMAL); });
    Handle holder(path, access, sharing);
    QVERIFY(heldForMs == 0 || holder.isOpen());
    std::thread release;
    if (heldForMs > 0) {
        release = std::thread([&holder, heldForMs] {
            Sleep(DWORD(heldForMs));
            holder.close();
        });
    }
    const auto join = qScopeGuard([&release] {
        if (release.joinable())
            release.join();
    });

    if (heldForMs > 0) {
        // Antivirus programs and indexers let go after a moment.
        prependToFile(path, Block, m_state);
        QCOMPARE(read(path), Block + "old");
    } else {
        repairExpectingError(path, cannotOpen ? FileErrors::cannotOpen(path).text() : FileErrors::cannotCreate(path).text());
        holder.close();
        QCOMPARE(read(path), QByteArray("old"));
    }
    QCOMPARE(entries(m_logs), QStringList{u"held.nylg"_s});
}

void TestWindowsLogRewrite::driveRelativePathIsResolvedForTheNextStart()
{
    // "C:a.nylg" is a.nylg in the current folder of drive C: of this program;
    // a start runs with another current folder, so what it is told must be
    // the full path.
    const QString path = QDir(m_logs).filePath(u"a.nylg"_s);
    const QString native = QDir::toNativeSeparators(path);
    QVERIFY(native.size() > 3 && native.at(1) == u':');
    const QByteArray old = bigLog();
    QVERIFY(writeFile(path, old));
    // Rewritten in place, behind a record for the next start.
    QVERIFY(CreateHardLinkW(wide(QDir(m_logs).filePath(u"link.nylg"_s)).c_str(), wide(path).c_str(), nullptr));
    const QString current = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_logs));
    const auto back = qScopeGuard([&] { QDir::setCurrent(current); });

    QStringList recordedLogs;
    prependToFile(native.left(2) + u"a.nylg"_s, Block, m_state, [&](qint64, qint64) {
        if (!recordedLogs.isEmpty())
            return;
        for (const QString &name : QDir(m_state).entryList({u"backup-*.restore"_s}, QDir::Files)) {
            QFile record(QDir(m_state).filePath(name));
            if (!record.open(QIODevice::ReadOnly))
                continue;
            const std::optional<RecordFields> fields = parseRecordText("zeved in-place backup 1", record.readAll());
            if (fields)
                recordedLogs.append(QString::fromUtf8(fields->value("log")));
        }
    });
    QCOMPARE(recordedLogs, QStringList{native});
    QCOMPARE(read(path), Block + old);
    QCOMPARE(entries(m_state), QStringList());
}

void TestWindowsLogRewrite::noOtherProgramWritesTheLogDuringARepair_data()
{
    QTest::addColumn<bool>("hardLinked");
    QTest::newRow("replaced by a new file") << false;
    QTest::newRow("rewritten in place") << true;
}

void TestWindowsLogRewrite::noOtherProgramWritesTheLogDuringARepair()
{
    QFETCH(bool, hardLinked);
    const QString path = QDir(m_logs).filePath(u"a.tmp"_s);
    const QByteArray old = bigLog();
    QVERIFY(writeFile(path, old));
    if (hardLinked)
        QVERIFY(CreateHardLinkW(wide(QDir(m_logs).filePath(u"link.tmp"_s)).c_str(), wide(path).c_str(), nullptr));

    // The chat client appending a stroke while the log is being copied.
    int refused = 0;
    int reports = 0;
    prependToFile(path, Block, m_state, [&](qint64 done, qint64 total) {
        // The last report comes once the repair is done and the log free.
        if (done == total)
            return;
        ++reports;
        HANDLE writer = CreateFileW(wide(path).c_str(), FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (writer == INVALID_HANDLE_VALUE) {
            QCOMPARE(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
            ++refused;
            return;
        }
        DWORD written = 0;
        WriteFile(writer, "stroke!\n", 8, &written, nullptr);
        CloseHandle(writer);
    });
    QCOMPARE(refused, reports);
    QCOMPARE(read(path), Block + old);
}

void TestWindowsLogRewrite::newerLogSavedOverItDuringARepairIsKept()
{
    // The chat client saving a newer log over this one, by a new file moved
    // into its place, while the old one is being copied. Windows refuses to
    // move a file over one that is open, unless the file system renames with
    // POSIX semantics; either way the newer log must never be overwritten.
    const QString path = QDir(m_logs).filePath(u"a.tmp"_s);
    const QString saved = QDir(m_logs).filePath(u"saving.tmp"_s);
    const QByteArray old = bigLog();
    QVERIFY(writeFile(path, old));
    QVERIFY(writeFile(saved, "newer"));
    bool tried = false;
    bool movedIn = false;
    QString error;
    try {
        prependToFile(path, Block, m_state, [&](qint64, qint64) {
            if (!std::exchange(tried, true))
                movedIn = MoveFileExW(wide(saved).c_str(), wide(path).c_str(), MOVEFILE_REPLACE_EXISTING);
        });
    } catch (const RepairError &caught) {
        error = caught.text();
    }
    QVERIFY(tried);
    if (movedIn) {
        QCOMPARE(error, FileErrors::readError().text());
        QCOMPARE(read(path), QByteArray("newer"));
        QCOMPARE(entries(m_logs), QStringList{u"a.tmp"_s});
    } else {
        qInfo("The save was refused while the repair held the log.");
        QCOMPARE(error, QString());
        QCOMPARE(read(path), Block + old);
        QCOMPARE(entries(m_logs), (QStringList{u"a.tmp"_s, u"saving.tmp"_s}));
    }
}

// A denial that stays (a read-only file, this user's rights) is answered at
// once; one that passes (a file being deleted, whose name stays until its
// last handle closes) is waited out as a busy file is.
void TestWindowsLogRewrite::deniedAccessIsAskedAgainOnlyWhileItMayPass()
{
    const QString readOnly = QDir(m_logs).filePath(u"read-only.nylg"_s);
    QVERIFY(writeFile(readOnly, "old"));
    QVERIFY(SetFileAttributesW(wide(readOnly).c_str(), FILE_ATTRIBUTE_READONLY));
    const auto writable = qScopeGuard([&] { SetFileAttributesW(wide(readOnly).c_str(), FILE_ATTRIBUTE_NORMAL); });
    int calls = 0;
    QVERIFY(!WindowsFile::retryWhileBusy([&] {
        ++calls;
        return DeleteFileW(wide(readOnly).c_str()) != FALSE;
    }));
    QCOMPARE(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    QCOMPARE(calls, 1);
    QCOMPARE(read(readOnly), QByteArray("old"));

    const QString deleted = QDir(m_logs).filePath(u"deleted.nylg"_s);
    QVERIFY(writeFile(deleted, "old"));
    WindowsFile::Handle deleting(CreateFileW(wide(deleted).c_str(), DELETE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    QVERIFY(deleting.isOpen());
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    QVERIFY(SetFileInformationByHandle(deleting.get(), FileDispositionInfo, &disposition, sizeof(disposition)));
    calls = 0;
    std::thread closing([&] {
        Sleep(100);
        deleting = WindowsFile::Handle();
    });
    const bool made = WindowsFile::retryWhileBusy([&] {
        ++calls;
        const HANDLE file = CreateFileW(wide(deleted).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return false;
        CloseHandle(file);
        return true;
    });
    closing.join();
    QVERIFY2(made, qPrintable(u"error %1 after %2 calls"_s.arg(GetLastError()).arg(calls)));
    QVERIFY(calls > 1);
}

void TestWindowsLogRewrite::recordedNamesKeepEveryUnit_data()
{
    QTest::addColumn<QString>("path");
    // Valid UTF-16 is written as plain UTF-8, as records of earlier
    // versions hold it.
    QTest::addColumn<bool>("plainUtf8");
    const QString folder = u"C:\\ログ\\"_s;
    QTest::newRow("ASCII") << folder + u"a.nylg"_s << true;
    QTest::newRow("Japanese") << folder + u"絵チャット.nylg"_s << true;
    QTest::newRow("a pair of surrogates (an emoji)") << folder + u"😀.nylg"_s << true;
    QTest::newRow("a lone high surrogate") << folder + u"a"_s + QChar(0xD800) + u"b.nylg"_s << false;
    QTest::newRow("a lone low surrogate") << folder + u"a"_s + QChar(0xDFFF) + u"b.nylg"_s << false;
    QTest::newRow("a pair the wrong way round")
        << folder + QChar(0xDC00) + QChar(0xD800) + u".nylg"_s << false;
    QTest::newRow("a high surrogate at the end") << folder + u"a.nylg"_s + QChar(0xDBFF) << false;
    QTest::newRow("a lone surrogate before a pair") << folder + QChar(0xD800) + u"😀"_s << false;
}

// The records that name a log for the next start keep its name unit for
// unit: a name that lost a lone surrogate would reach another file, or none.
void TestWindowsLogRewrite::recordedNamesKeepEveryUnit()
{
    QFETCH(QString, path);
    QFETCH(bool, plainUtf8);
    const QByteArray bytes = FileNameBytes::encode(path);
    QCOMPARE(FileNameBytes::decode(bytes), path);
    QCOMPARE(bytes == path.toUtf8(), plainUtf8);
    // Valid UTF-8 around what the record adds.
    QCOMPARE(FileNameBytes::decode(u"C:\\"_s.toUtf8() + bytes), u"C:\\"_s + path);
}

QTEST_MAIN(TestWindowsLogRewrite)
#include "tst_windowslogrewrite.moc"
