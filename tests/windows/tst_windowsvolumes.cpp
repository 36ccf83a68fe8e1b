// The log rewrite's choices on the file systems Windows users keep logs on,
// run with what each of them answers (ScriptedVolume), since Wine's file
// systems are Linux's: which way a log is rewritten, what is refused and with
// which text, and in which order a replace is made durable. Each refusal sits
// beside the nearest case that goes through.
//
// What these show: that the choice follows each answer (a FAT or exFAT name,
// IDs of 0, a link's or a cloud file's reparse tag, each error ReplaceFileW
// gives), that the way chosen then works on Wine's real files, and that the
// new name is flushed before the old log goes. What only Windows shows: that
// the volumes really answer so (a FAT stick's IDs changing on a rename,
// OneDrive's tags, a NAS refusing WRITE_DAC), that ReplaceFileW and
// MoveFileExW behave on them as documented, and that a flush reaches the
// medium. Wine takes a creation time and forgets it, answers "NTFS" for every
// folder here, and has no reparse points of its own. The one test on a real
// FAT volume runs only where ZEVED_FAT_FOLDER names a folder on one that the
// kernel mounted (vfat on a loop device, seen by Wine under Z:); FUSE's FAT
// drivers do not write reliably enough to stand in for it.

#include "FileErrors.h"
#include "InterruptedRepairs.h"
#include "LogRewrite.h"
#include "RecordingDialogs.h"
#include "RepairError.h"
#include "ScriptedVolume.h"
#include "StagingFile.h"
#include "TestFiles.h"
#include "WindowsFile.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

#include <windows.h>

using namespace Qt::StringLiterals;
using testfiles::writeFile;
using testfiles::read;

namespace {

const QByteArray Block = "block\r\n";
const QByteArray Old = "old strokes\n";

enum class Way { Replaced, InPlace, Refused };

// What the volume answers, for one row.
struct Answers
{
    QString fileSystem;
    bool zeroIds = false;
    bool idsFromNames = false;
    DWORD logTag = 0;
    // ReplaceFileW fails so, every time.
    DWORD replaceError = ERROR_SUCCESS;
    // Another program appends to the log once the repair let go of it for
    // the replace.
    bool writerDuringReplace = false;
    // The flush of the log's new name fails.
    bool failNameFlush = false;
    // The room left on the log's disk; -1: as the disk answers.
    qint64 freeRoom = -1;
    // The state folder's name is taken by a file: no note can be made.
    bool stateIsAFile = false;
};

std::wstring wide(const QString &path)
{
    return (u"\\\\?\\"_s + QDir::toNativeSeparators(path)).toStdWString();
}

bool append(const QString &path, const QByteArray &bytes)
{
    HANDLE file = CreateFileW(wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool done = WriteFile(file, bytes.constData(), DWORD(bytes.size()), &written, nullptr);
    CloseHandle(file);
    return done && written == DWORD(bytes.size());
}

// The file's ID as the system tells it, whatever the scripted answers say: a
// replace puts a new file under the log's name, in place keeps the file.
quint64 systemFileId(const QString &path)
{
    HANDLE file = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    const bool got = file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &info);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    return got ? (quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow : 0;
}

} // namespace

Q_DECLARE_METATYPE(Answers)
Q_DECLARE_METATYPE(Way)

class TestWindowsVolumes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void logOnVolume_data();
    void logOnVolume();
    void replaceIsMadeDurableInOrder();
    void streamIsNeverReplacedBesideItsHost_data();
    void streamIsNeverReplacedBesideItsHost();
    void moveBackOnlyOverTheHeldNewFile_data();
    void moveBackOnlyOverTheHeldNewFile();
    void nameNotFlushedNorMovedBack_data();
    void nameNotFlushedNorMovedBack();
    void logOnARealFatVolume_data();
    void logOnARealFatVolume();
    void flushAnswers_data();
    void flushAnswers();
    void stagingFlushAnswers_data();
    void stagingFlushAnswers();
    void putBackNotFlushed();
    void newFileThatCannotBeRemovedKeepsItsNote_data();
    void newFileThatCannotBeRemovedKeepsItsNote();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_logs;
    QString m_state;
};

void TestWindowsVolumes::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_logs = m_dir->filePath(u"logs"_s);
    m_state = m_dir->filePath(u"state"_s);
    QVERIFY(QDir().mkpath(m_logs));
}

void TestWindowsVolumes::logOnVolume_data()
{
    QTest::addColumn<Answers>("answers");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<Way>("way");
    // For a refusal: its text and what the log holds after it.
    QTest::addColumn<QString>("error");
    QTest::addColumn<QByteArray>("left");

    // Stands for "を作成できません" naming the log.
    const QString log = u"a.nylg"_s;
    const QString readError = FileErrors::readError().text();
    const QString writeError = FileErrors::writeError().text();

    // NTFS: IDs that hold, ReplaceFileW that works.
    QTest::newRow("NTFS") << Answers{u"NTFS"_s} << false << Way::Replaced << QString() << QByteArray();
    QTest::newRow("NTFS, the new name cannot be flushed")
        << Answers{u"NTFS"_s, false, false, 0, ERROR_SUCCESS, false, true} << false << Way::Refused << writeError << Old;
    // FAT and exFAT: a file's ID comes from its entry's place in the folder,
    // which a rename may change; nothing could tell the log moved aside.
    QTest::newRow("FAT32 stick") << Answers{u"FAT32"_s, false, true} << false << Way::InPlace << QString()
                                 << QByteArray();
    QTest::newRow("FAT32 stick, read-only log")
        << Answers{u"FAT32"_s, false, true} << true << Way::Refused << log << Old;
    QTest::newRow("FAT (FAT16) card") << Answers{u"FAT"_s, false, true} << false << Way::InPlace << QString()
                                      << QByteArray();
    QTest::newRow("exFAT card") << Answers{u"exFAT"_s, false, true} << false << Way::InPlace << QString()
                                << QByteArray();
    // A redirector or virtual drive that gives no file IDs.
    QTest::newRow("file IDs of 0") << Answers{u"NTFS"_s, true} << false << Way::InPlace << QString() << QByteArray();
    QTest::newRow("file IDs of 0, read-only log") << Answers{u"NTFS"_s, true} << true << Way::Refused << log << Old;
    // Reparse points that are plain files.
    QTest::newRow("OneDrive placeholder")
        << Answers{u"NTFS"_s, false, false, IO_REPARSE_TAG_CLOUD_3} << false << Way::Replaced << QString()
        << QByteArray();
    QTest::newRow("deduplicated file")
        << Answers{u"NTFS"_s, false, false, IO_REPARSE_TAG_DEDUP} << false << Way::Replaced << QString()
        << QByteArray();
    // Links keep leading where they did: their target is rewritten.
    QTest::newRow("symbolic link")
        << Answers{u"NTFS"_s, false, false, IO_REPARSE_TAG_SYMLINK} << false << Way::InPlace << QString()
        << QByteArray();
    QTest::newRow("junction")
        << Answers{u"NTFS"_s, false, false, IO_REPARSE_TAG_MOUNT_POINT} << false << Way::InPlace << QString()
        << QByteArray();
    // Shares: ReplaceFileW asks for rights some servers refuse.
    QTest::newRow("share that refuses ReplaceFileW's access")
        << Answers{u"NTFS"_s, false, false, 0, ERROR_ACCESS_DENIED} << false << Way::InPlace << QString()
        << QByteArray();
    QTest::newRow("share that refuses ReplaceFileW's access, another program appends meanwhile")
        << Answers{u"NTFS"_s, false, false, 0, ERROR_ACCESS_DENIED, true} << false << Way::Refused << readError
        << Old + "stroke\n";
    QTest::newRow("share where the log cannot be removed")
        << Answers{u"NTFS"_s, false, false, 0, ERROR_UNABLE_TO_REMOVE_REPLACED} << false << Way::InPlace
        << QString() << QByteArray();
    // A disk nearly full: a new file needs room for the whole log, in place
    // only for the block, with the copy in the state folder.
    QTest::newRow("NTFS, room for the log and its block")
        << Answers{u"NTFS"_s, false, false, 0, ERROR_SUCCESS, false, false, Old.size() + Block.size()} << false
        << Way::Replaced << QString() << QByteArray();
    QTest::newRow("NTFS, less room than the log and its block")
        << Answers{u"NTFS"_s, false, false, 0, ERROR_SUCCESS, false, false, Old.size() + Block.size() - 1} << false
        << Way::InPlace << QString() << QByteArray();
    // No note, no replace: a replace cut off part-way would leave nothing
    // that brings the log back.
    QTest::newRow("NTFS, the state folder takes no note")
        << Answers{u"NTFS"_s, false, false, 0, ERROR_SUCCESS, false, false, -1, true} << false << Way::Refused
        << u"state"_s << Old;
    QTest::newRow("share that moves the log aside and not the new file in")
        << Answers{u"NTFS"_s, false, false, 0, ERROR_UNABLE_TO_MOVE_REPLACEMENT_2} << false << Way::Refused << log
        << Old;
}

void TestWindowsVolumes::logOnVolume()
{
    QFETCH(Answers, answers);
    QFETCH(bool, readOnly);
    QFETCH(Way, way);
    QFETCH(QString, error);
    QFETCH(QByteArray, left);
    const QString path = QDir(m_logs).filePath(u"a.nylg"_s);
    if (error == u"a.nylg"_s)
        error = FileErrors::cannotCreate(path).text();
    if (error == u"state"_s)
        error = FileErrors::cannotCreate(m_state).text();
    if (answers.stateIsAFile)
        QVERIFY(writeFile(m_state, "not a folder"));
    QVERIFY(writeFile(path, Old));
    if (readOnly)
        QVERIFY(SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_READONLY));
    const auto writable = qScopeGuard([&] { SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_NORMAL); });
    const quint64 before = systemFileId(path);
    QVERIFY(before != 0);

    QString caught;
    {
        ScriptedVolume volume;
        volume.fileSystem = answers.fileSystem;
        volume.zeroIds = answers.zeroIds;
        volume.idsFromNames = answers.idsFromNames;
        if (answers.logTag)
            volume.tags.insert(ScriptedVolume::tail(path), answers.logTag);
        if (answers.failNameFlush)
            volume.failingFlushes.append(ScriptedVolume::tail(path));
        if (answers.freeRoom >= 0)
            volume.freeRoom = answers.freeRoom;
        if (answers.replaceError != ERROR_SUCCESS) {
            volume.replace = [&](int call, const std::wstring &replaced, const std::wstring &backup) -> DWORD {
                if (answers.replaceError == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2
                    && !MoveFileExW(replaced.c_str(), backup.c_str(), 0)) {
                    return GetLastError();
                }
                // The first call is made while the repair holds the log.
                if (answers.writerDuringReplace && call == 2 && !append(path, "stroke\n"))
                    return GetLastError();
                return answers.replaceError;
            };
        }
        try {
            prependToFile(path, Block, m_state);
        } catch (const RepairError &repairError) {
            caught = repairError.text();
        }
        QCOMPARE(volume.replaceCalls() > 0, way == Way::Replaced || answers.replaceError != ERROR_SUCCESS
                                                || answers.failNameFlush);
    }

    switch (way) {
    case Way::Replaced:
        QCOMPARE(caught, QString());
        QCOMPARE(read(path), Block + Old);
        QVERIFY2(systemFileId(path) != before, "rewritten in place");
        break;
    case Way::InPlace:
        QCOMPARE(caught, QString());
        QCOMPARE(read(path), Block + Old);
        QVERIFY2(systemFileId(path) == before, "replaced by a new file");
        break;
    case Way::Refused:
        QCOMPARE(caught, error);
        QCOMPARE(read(path), left);
        break;
    }
    QCOMPARE(ScriptedVolume::entries(m_logs), QStringList{u"a.nylg"_s});
    if (answers.failNameFlush) {
        // The note stays for a start, which finds nothing more to do.
        const QStringList state = ScriptedVolume::entries(m_state);
        QCOMPARE(state.size(), 1);
        QVERIFY(state.first().startsWith(u"leftover-"_s));
        RecordingDialogs dialogs;
        RestoreInterruptedRepairs(m_state, dialogs);
        QCOMPARE(dialogs.calls, QList<RecordingDialogs::Call>());
        QCOMPARE(read(path), left);
        QCOMPARE(ScriptedVolume::entries(m_logs), QStringList{u"a.nylg"_s});
    }
    if (answers.stateIsAFile) {
        QCOMPARE(read(m_state), QByteArray("not a folder"));
        return;
    }
    QCOMPARE(ScriptedVolume::entries(m_state), QStringList());
}

void TestWindowsVolumes::streamIsNeverReplacedBesideItsHost_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("replaced");
    QTest::newRow("a plain file") << u"host.txt"_s << true;
    // Under Wine a file of that name, as Linux keeps it; on NTFS the stream
    // s.nylg of host.txt, which a new file would not be.
    QTest::newRow("a stream of host.txt") << u"host.txt:s.nylg"_s << false;
}

void TestWindowsVolumes::streamIsNeverReplacedBesideItsHost()
{
    QFETCH(QString, name);
    QFETCH(bool, replaced);
    const QString path = QDir(m_logs).filePath(name);
    QVERIFY(writeFile(path, Old));
    const quint64 before = systemFileId(path);
    QVERIFY(before != 0);
    ScriptedVolume volume;
    prependToFile(path, Block, m_state);
    QCOMPARE(read(path), Block + Old);
    QCOMPARE(systemFileId(path) != before, replaced);
    QCOMPARE(volume.replaceCalls() > 0, replaced);
    QCOMPARE(ScriptedVolume::entries(m_logs), QStringList{name});
    QCOMPARE(ScriptedVolume::entries(m_state), QStringList());
}

void TestWindowsVolumes::moveBackOnlyOverTheHeldNewFile_data()
{
    // What happens to the log's name once the replace has put the new file
    // there, before the repair finds the log moved aside is not the one it
    // read (another program wrote it while it was let go for the replace).
    QTest::addColumn<QString>("after");
    QTest::newRow("nothing: moved back, the log as the other program left it") << u"nothing"_s;
    QTest::newRow("the chat client appends to the new log: it stays") << u"appended"_s;
    QTest::newRow("the chat client holds the new log open for writing: it stays") << u"held"_s;
}

void TestWindowsVolumes::moveBackOnlyOverTheHeldNewFile()
{
    QFETCH(QString, after);
    const QString path = QDir(m_logs).filePath(u"a.nylg"_s);
    QVERIFY(writeFile(path, Old));
    HANDLE writer = INVALID_HANDLE_VALUE;
    const auto closeWriter = qScopeGuard([&] {
        if (writer != INVALID_HANDLE_VALUE)
            CloseHandle(writer);
    });
    QString caught;
    {
        ScriptedVolume volume;
        volume.replace = [&](int call, const std::wstring &replaced, const std::wstring &backup) -> DWORD {
            // Refused while the repair holds the log, which it then lets go.
            if (call == 1)
                return ERROR_SHARING_VIOLATION;
            if (!append(path, "stroke\n"))
                return GetLastError();
            const QStringList made = QDir(m_logs).entryList({u"~zv*.new"_s}, QDir::Files | QDir::Hidden);
            if (made.size() != 1)
                return ERROR_FILE_NOT_FOUND;
            const DWORD error
                = volume.VolumeAnswers::replaceFile(replaced, wide(QDir(m_logs).filePath(made.first())), backup);
            if (error == ERROR_SUCCESS && after == u"appended"_s && !append(path, "more\n"))
                return GetLastError();
            if (error == ERROR_SUCCESS && after == u"held"_s) {
                writer = CreateFileW(replaced.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            }
            return error;
        };
        try {
            prependToFile(path, Block, m_state);
        } catch (const RepairError &repairError) {
            caught = repairError.text();
        }
    }
    const QStringList aside = QDir(m_logs).entryList({u"~zv*.old"_s}, QDir::Files | QDir::Hidden);
    if (after == u"nothing"_s) {
        QCOMPARE(caught, FileErrors::readError().text());
        QCOMPARE(read(path), Old + "stroke\n");
        QCOMPARE(ScriptedVolume::entries(m_logs), QStringList{u"a.nylg"_s});
        QCOMPARE(ScriptedVolume::entries(m_state), QStringList());
        return;
    }
    QCOMPARE(aside.size(), 1);
    const QString movedAside = QDir(m_logs).filePath(aside.first());
    QCOMPARE(caught, FileErrors::oldBytesKeptAt(FileErrors::readError().text(), movedAside).text());
    QCOMPARE(read(path), after == u"appended"_s ? Block + Old + "more\n" : Block + Old);
    QCOMPARE(read(movedAside), Old + "stroke\n");
}

void TestWindowsVolumes::nameNotFlushedNorMovedBack_data()
{
    QTest::addColumn<bool>("newLogHeld");
    QTest::newRow("moved back: the old log, and the error") << false;
    QTest::newRow("a sync client holds the new log: repaired, and said so") << true;
}

// The new log's name cannot be flushed: the old log goes back to its name
// and the repair fails. Where even that cannot be done, since another
// program holds the new log, the log is repaired and stays so: the repair is
// reported, and the note left for a start, which removes the old log.
void TestWindowsVolumes::nameNotFlushedNorMovedBack()
{
    QFETCH(bool, newLogHeld);
    const QString path = QDir(m_logs).filePath(u"a.nylg"_s);
    QVERIFY(writeFile(path, Old));
    WindowsFile::Handle held;
    QString caught;
    {
        ScriptedVolume volume;
        volume.failingFlushes.append(ScriptedVolume::tail(path));
        volume.replace = [&](int, const std::wstring &replaced, const std::wstring &backup) -> DWORD {
            const QStringList made = QDir(m_logs).entryList({u"~zv*.new"_s}, QDir::Files | QDir::Hidden);
            if (made.size() != 1)
                return ERROR_FILE_NOT_FOUND;
            const DWORD error = volume.VolumeAnswers::replaceFile(
                replaced, wide(QDir(m_logs).filePath(made.first())), backup);
            // Held as a sync client holds a file it uploads: no one may
            // delete or rename over it meanwhile.
            if (error == ERROR_SUCCESS && newLogHeld) {
                held = WindowsFile::Handle(CreateFileW(replaced.c_str(), GENERIC_READ,
                                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                                       FILE_ATTRIBUTE_NORMAL, nullptr));
            }
            return error;
        };
        try {
            prependToFile(path, Block, m_state);
        } catch (const RepairError &repairError) {
            caught = repairError.text();
        }
    }
    if (!newLogHeld) {
        QCOMPARE(caught, FileErrors::writeError().text());
        QCOMPARE(read(path), Old);
    } else {
        QVERIFY(held.isOpen());
        QCOMPARE(caught, QString());
        QCOMPARE(read(path), Block + Old);
        held = WindowsFile::Handle();
    }
    // The note stays for a start, which leaves the log as it is and nothing
    // beside it.
    RecordingDialogs dialogs;
    RestoreInterruptedRepairs(m_state, dialogs);
    QCOMPARE(dialogs.calls, QList<RecordingDialogs::Call>());
    QCOMPARE(read(path), newLogHeld ? Block + Old : Old);
    QCOMPARE(ScriptedVolume::entries(m_logs), QStringList{u"a.nylg"_s});
    QCOMPARE(ScriptedVolume::entries(m_state), QStringList());
}

void TestWindowsVolumes::replaceIsMadeDurableInOrder()
{
    const QString path = QDir(m_logs).filePath(u"a.nylg"_s);
    QVERIFY(writeFile(path, Old));
    ScriptedVolume volume;
    volume.watchedFolder = m_logs;
    prependToFile(path, Block, m_state);
    QCOMPARE(read(path), Block + Old);

    const QList<ScriptedVolume::Flush> flushes = volume.flushes();
    QStringList order;
    for (const ScriptedVolume::Flush &flush : flushes)
        order.append(flush.file + u" ["_s + flush.entries.join(u' ') + u']');
    const QString seen = order.join(u", "_s);
    const auto isNote = [](const ScriptedVolume::Flush &flush) { return flush.file.startsWith(u"state\\leftover-"_s); };
    const auto isNewFile = [](const ScriptedVolume::Flush &flush) {
        return flush.file.startsWith(u"logs\\~zv"_s) && flush.file.endsWith(u".new"_s);
    };
    const auto isLogsName = [](const ScriptedVolume::Flush &flush) { return flush.file == u"logs\\a.nylg"_s; };

    // The note that names the new file is on the disk before the file exists.
    const auto note = std::find_if(flushes.begin(), flushes.end(), isNote);
    QVERIFY2(note != flushes.end(), qPrintable(seen));
    QCOMPARE(note->entries, QStringList{u"a.nylg"_s});
    // The new file's bytes before the replace; the log's new name before the
    // old log is deleted.
    const auto newFile = std::find_if(flushes.begin(), flushes.end(), isNewFile);
    const auto name = std::find_if(flushes.begin(), flushes.end(), isLogsName);
    QVERIFY2(newFile != flushes.end() && name != flushes.end() && newFile < name, qPrintable(seen));
    QCOMPARE(name->entries.size(), 2);
    QVERIFY2(name->entries.at(0) == u"a.nylg"_s && name->entries.at(1).startsWith(u"~zv"_s)
                 && name->entries.at(1).endsWith(u".old"_s), qPrintable(seen));
    QCOMPARE(ScriptedVolume::entries(m_logs), QStringList{u"a.nylg"_s});
}

void TestWindowsVolumes::logOnARealFatVolume_data()
{
    QTest::addColumn<QString>("fileSystem");
    // What Wine answers for a FAT volume mounted on Linux, and what Windows
    // answers for a FAT32 stick.
    QTest::newRow("as the volume answers") << QString();
    QTest::newRow("answered as FAT32") << u"FAT32"_s;
}

void TestWindowsVolumes::logOnARealFatVolume()
{
    QFETCH(QString, fileSystem);
    // A FAT image that the kernel mounted (vfat on a loop device) appears to
    // Wine as a folder of drive Z:.
    const QString fat = qEnvironmentVariable("ZEVED_FAT_FOLDER");
    if (fat.isEmpty())
        QSKIP("ZEVED_FAT_FOLDER names no folder on a mounted FAT volume");
    QTemporaryDir logs(QDir(fat).filePath(u"zeved-XXXXXX"_s));
    QVERIFY(logs.isValid());
    // A short name: moved aside under a longer one, its folder entry moves.
    const QString path = logs.filePath(u"a.tmp"_s);
    QVERIFY(writeFile(path, Old));
    HANDLE folder = CreateFileW(wide(logs.path()).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    QVERIFY(folder != INVALID_HANDLE_VALUE);
    const QString answered = fileSystem.isEmpty() ? VolumeAnswers().fileSystemName(folder) : fileSystem;
    CloseHandle(folder);
    qInfo("the volume is taken for %s", qPrintable(answered));
    const bool byReplace = !answered.startsWith(u"FAT"_s) && answered != u"exFAT"_s;
    ScriptedVolume volume;
    volume.fileSystem = fileSystem;
    prependToFile(path, Block, m_state);
    QCOMPARE(read(path), Block + Old);
    prependToFile(path, Block, m_state);
    QCOMPARE(read(path), Block + Block + Old);
    QCOMPARE(ScriptedVolume::entries(logs.path()), QStringList{u"a.tmp"_s});
    QCOMPARE(ScriptedVolume::entries(m_state), QStringList());
    QCOMPARE(volume.replaceCalls() > 0, byReplace);
}

// A volume that takes no flush at all (some filter drivers, virtual drives
// and redirectors answer so even on a handle with write access) keeps what it
// keeps: the repair goes on. An I/O error fails the repair as it always did.
// Each file the repair flushes, with either answer.
void TestWindowsVolumes::flushAnswers_data()
{
    QTest::addColumn<QString>("flushFails");
    QTest::addColumn<DWORD>("error");
    // exFAT: rewritten in place, behind a copy in the state folder.
    QTest::addColumn<bool>("inPlace");
    // Empty: repaired; else the error shown, the log left as it was.
    QTest::addColumn<QString>("expected");

    const DWORD noFlush = ERROR_INVALID_FUNCTION;
    const DWORD notSupported = ERROR_NOT_SUPPORTED;
    const DWORD ioError = ERROR_IO_DEVICE;
    const QString writeError = FileErrors::writeError().text();
    const QString stateFolder = u"state"_s;

    QTest::newRow("the new file: the volume takes no flush") << u"logs\\~zv*.new"_s << noFlush << false << QString();
    QTest::newRow("the new file: an I/O error") << u"logs\\~zv*.new"_s << ioError << false << writeError;
    QTest::newRow("the log's new name: flush not supported") << u"logs\\a.nylg"_s << notSupported << false
                                                              << QString();
    QTest::newRow("the log's new name: an I/O error") << u"logs\\a.nylg"_s << ioError << false << writeError;
    // Without a note on the disk no replace is made: one cut off part-way
    // would leave nothing that brings the log back.
    QTest::newRow("the note naming the new file: flush not supported")
        << u"state\\leftover-*"_s << notSupported << false << QString();
    QTest::newRow("the note naming the new file: an I/O error") << u"state\\leftover-*"_s << ioError << false
                                                                << stateFolder;
    QTest::newRow("in place, the copy of the old bytes: the volume takes no flush")
        << u"backup-*\\a.nylg"_s << noFlush << true << QString();
    QTest::newRow("in place, the copy of the old bytes: an I/O error")
        << u"backup-*\\a.nylg"_s << ioError << true << stateFolder;
    QTest::newRow("in place, the record: flush not supported") << u"state\\backup-*"_s << notSupported << true
                                                               << QString();
    QTest::newRow("in place, the record: an I/O error") << u"state\\backup-*"_s << ioError << true << stateFolder;
    QTest::newRow("in place, the log: the volume takes no flush") << u"logs\\a.nylg"_s << noFlush << true
                                                                  << QString();
    // The record's removal is on the disk with its folder's entry; a folder
    // that takes no flush, or fails it once the record is gone, leaves the
    // repair done.
    QTest::newRow("in place, the state folder after the record goes: no flush")
        << u"*\\state"_s << noFlush << true << QString();
    QTest::newRow("in place, the state folder after the record goes: an I/O error")
        << u"*\\state"_s << ioError << true << QString();
}

void TestWindowsVolumes::flushAnswers()
{
    QFETCH(QString, flushFails);
    QFETCH(DWORD, error);
    QFETCH(bool, inPlace);
    QFETCH(QString, expected);
    if (expected == u"state"_s)
        expected = FileErrors::cannotCreate(m_state).text();
    const QString path = QDir(m_logs).filePath(u"a.nylg"_s);
    QVERIFY(writeFile(path, Old));
    const quint64 before = systemFileId(path);

    QString caught;
    QStringList flushed;
    {
        ScriptedVolume volume;
        if (inPlace) {
            volume.fileSystem = u"exFAT"_s;
            volume.idsFromNames = true;
        }
        volume.failingFlushes = {flushFails};
        volume.flushError = error;
        try {
            prependToFile(path, Block, m_state);
        } catch (const RepairError &repairError) {
            caught = repairError.text();
        }
        for (const ScriptedVolume::Flush &flush : volume.flushes())
            flushed.append(flush.file);
    }
    const QString seen = flushed.join(u", "_s);
    QVERIFY2(std::any_of(flushed.begin(), flushed.end(),
                         [&](const QString &file) { return ScriptedVolume::tailMatches(flushFails, file); }),
             qPrintable(u"never flushed: "_s + seen));
    QCOMPARE(caught, expected);
    QCOMPARE(read(path), expected.isEmpty() ? Block + Old : Old);
    QCOMPARE(systemFileId(path) == before, inPlace || !expected.isEmpty());
    QCOMPARE(ScriptedVolume::entries(m_logs), QStringList{u"a.nylg"_s});
    // What a start finds left (a note kept where the old log went back to
    // its name) it settles without a word.
    RecordingDialogs dialogs;
    RestoreInterruptedRepairs(m_state, dialogs);
    QCOMPARE(dialogs.calls, QList<RecordingDialogs::Call>());
    QCOMPARE(read(path), expected.isEmpty() ? Block + Old : Old);
    QCOMPARE(ScriptedVolume::entries(m_state), QStringList());
}

void TestWindowsVolumes::stagingFlushAnswers_data()
{
    QTest::addColumn<DWORD>("error");
    // Where Temp.txt ends up: beside the program, or in the state folder.
    QTest::addColumn<bool>("besideProgram");

    QTest::newRow("the volume takes no flush: beside the program") << DWORD(ERROR_INVALID_FUNCTION) << true;
    QTest::newRow("flush not supported: beside the program") << DWORD(ERROR_NOT_SUPPORTED) << true;
    // As where the program's folder takes no new file.
    QTest::newRow("an I/O error: in the state folder") << DWORD(ERROR_IO_DEVICE) << false;
}

void TestWindowsVolumes::stagingFlushAnswers()
{
    QFETCH(DWORD, error);
    QFETCH(bool, besideProgram);
    const QString program = m_dir->filePath(u"program"_s);
    QVERIFY(QDir().mkpath(program));

    StagedBlock staged;
    {
        ScriptedVolume volume;
        volume.failingFlushes = {u"program\\temp.txt.*"_s};
        volume.flushError = error;
        staged = stageHeaderBlock(program, m_state, {u"layer=1"_s, u"quality=1"_s});
    }
    const QString expectedPath = stagingFilePath(besideProgram ? program : m_state);
    QCOMPARE(QDir::toNativeSeparators(staged.path), QDir::toNativeSeparators(expectedPath));
    QCOMPARE(read(expectedPath), QByteArray("layer=1\r\nquality=1\r\n"));
    QCOMPARE(ScriptedVolume::entries(program), besideProgram ? QStringList{u"Temp.txt"_s} : QStringList());
}

// A put-back written over the log whose flush the disk refuses: the user is
// told where the old bytes are, once. A start that finds the log holding its
// old bytes, and still cannot flush it, says nothing and tries again later;
// once the flush goes through it is done.
void TestWindowsVolumes::putBackNotFlushed()
{
    const QString path = QDir(m_logs).filePath(u"a.nylg"_s);
    QVERIFY(writeFile(path, Old));
    auto volume = std::make_unique<ScriptedVolume>();
    volume->fileSystem = u"exFAT"_s;
    volume->idsFromNames = true;
    volume->failingFlushes = {u"logs\\a.nylg"_s};

    QString caught;
    try {
        prependToFile(path, Block, m_state);
    } catch (const RepairError &repairError) {
        caught = repairError.text();
    }
    const QStringList copies = QDir(m_state).entryList({u"backup-*"_s}, QDir::Dirs);
    QCOMPARE(copies.size(), 1);
    const QString copy = QDir(m_state).filePath(copies.first() + u"/a.nylg"_s);
    QCOMPARE(caught, FileErrors::oldBytesKeptAt(FileErrors::writeError().text(), copy).text());
    QCOMPARE(read(path), Old);
    QCOMPARE(read(copy), Old);

    for (int start = 0; start < 2; ++start) {
        RecordingDialogs dialogs;
        RestoreInterruptedRepairs(m_state, dialogs);
        QCOMPARE(dialogs.calls, QList<RecordingDialogs::Call>());
        QCOMPARE(read(path), Old);
        QCOMPARE(read(copy), Old);
    }
    // The same volume, whose IDs the record keeps, now taking the flush.
    volume->failingFlushes.clear();
    RecordingDialogs dialogs;
    RestoreInterruptedRepairs(m_state, dialogs);
    QCOMPARE(dialogs.calls.size(), 2);
    QCOMPARE(dialogs.calls.last().text, FileErrors::interruptedRepairUndone(QDir::toNativeSeparators(path)));
    QCOMPARE(read(path), Old);
    QCOMPARE(ScriptedVolume::entries(m_state), QStringList());
    QCOMPARE(ScriptedVolume::entries(m_logs), QStringList{u"a.nylg"_s});
}

void TestWindowsVolumes::newFileThatCannotBeRemovedKeepsItsNote_data()
{
    QTest::addColumn<bool>("newFileHeld");
    QTest::newRow("the new file goes: nothing left") << false;
    QTest::newRow("another program holds the new file: it stays, with its note, for a start") << true;
}

// ReplaceFileW fails in a way that leaves the log as it was (a share that
// cannot remove it), and the log is rewritten in place instead. The new file
// goes; where another program (a scanner) opened it meanwhile and lets no
// one delete it, it stays whole beside the log, and its note with it.
void TestWindowsVolumes::newFileThatCannotBeRemovedKeepsItsNote()
{
    QFETCH(bool, newFileHeld);
    const QString path = QDir(m_logs).filePath(u"a.nylg"_s);
    QVERIFY(writeFile(path, Old));
    WindowsFile::Handle held;
    {
        ScriptedVolume volume;
        volume.replace = [&](int, const std::wstring &, const std::wstring &) -> DWORD {
            const QStringList made = QDir(m_logs).entryList({u"~zv*.new"_s}, QDir::Files | QDir::Hidden);
            if (newFileHeld && made.size() == 1 && !held.isOpen()) {
                held = WindowsFile::Handle(CreateFileW(wide(QDir(m_logs).filePath(made.first())).c_str(),
                                                       GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                       FILE_ATTRIBUTE_NORMAL, nullptr));
            }
            return ERROR_UNABLE_TO_REMOVE_REPLACED;
        };
        prependToFile(path, Block, m_state);
    }
    QCOMPARE(read(path), Block + Old);
    const QStringList left = ScriptedVolume::entries(m_logs);
    if (newFileHeld) {
        QVERIFY(held.isOpen());
        QCOMPARE(left.size(), 2);
        QVERIFY2(left.at(1).startsWith(u"~zv"_s) && left.at(1).endsWith(u".new"_s), qPrintable(left.join(u' ')));
        QCOMPARE(read(QDir(m_logs).filePath(left.at(1))), Block + Old);
        const QStringList notes = ScriptedVolume::entries(m_state);
        QCOMPARE(notes.size(), 1);
        QVERIFY(notes.first().startsWith(u"leftover-"_s));
        held = WindowsFile::Handle();
    } else {
        QCOMPARE(left, QStringList{u"a.nylg"_s});
    }
    RecordingDialogs dialogs;
    RestoreInterruptedRepairs(m_state, dialogs);
    QCOMPARE(dialogs.calls, QList<RecordingDialogs::Call>());
    QCOMPARE(read(path), Block + Old);
    QCOMPARE(ScriptedVolume::entries(m_logs), QStringList{u"a.nylg"_s});
    QCOMPARE(ScriptedVolume::entries(m_state), QStringList());
}

QTEST_MAIN(TestWindowsVolumes)
#include "tst_windowsvolumes.moc"
