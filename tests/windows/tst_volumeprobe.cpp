// The volume probe that maintainers ask users to run: that each answer in its
// report follows what the volume answers (Wine's own, or those of FAT,
// exFAT, a share or a cloud folder put in their place with ScriptedVolume),
// that a failing step is told with its error and the others still asked, that
// the file given as a placeholder is only looked at, and that the folder
// holds nothing of the probe's afterwards, however it ended. Each failure
// sits beside the nearest row that goes through.
//
// What only Windows shows: the answers themselves. Wine answers "NTFS" for
// every folder here, gives no object IDs nor reparse points, keeps the archive
// attribute only where the Linux file system takes extended attributes, and
// cannot show a flush reaching the disk.

#include "ScriptedVolume.h"
#include "TestFiles.h"
#include "VolumeProbe.h"
#include "WindowsFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <stdexcept>

#include <windows.h>

using namespace Qt::StringLiterals;
using testfiles::writeFile;
using testfiles::read;

namespace {

// Named by the tests, so that the volume's answers can be scripted by name.
const QString Work = u"probe-work"_s;

std::wstring wide(const QString &path)
{
    return (u"\\\\?\\"_s + QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath())).toStdWString();
}

quint64 lastWrite(const QString &path)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data))
        return 0;
    return (quint64(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
}

// The report's line that starts so, or a line that says it is missing.
QString lineOf(const VolumeReport &report, const QString &start)
{
    for (const QString &line : reportLines(report)) {
        if (line.trimmed().startsWith(start))
            return line.trimmed();
    }
    return u"<no line starting with '%1'>"_s.arg(start);
}

QString replacedName(const std::wstring &replaced)
{
    return QFileInfo(QString::fromStdWString(replaced)).fileName();
}

} // namespace

class TestVolumeProbe : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void fileIdsAcrossARename_data();
    void fileIdsAcrossARename();
    void flushes_data();
    void flushes();
    void replaceFile_data();
    void replaceFile();
    void aReaderSharingOnlyReading();
    void theRepairsOwnCalls_data();
    void theRepairsOwnCalls();
    void firstLineSaysWhoseAnswersTheyAre();
    void placeholderIsOnlyLookedAt_data();
    void placeholderIsOnlyLookedAt();
    void endsWithoutItsFiles_data();
    void endsWithoutItsFiles();
    void aFileHeldByAnotherProgramIsToldAsLeftBehind();
    void aFailingStepThrowsAndLeavesNothing();
    void program_data();
    void program();

private:
    ProbeOptions options() const { return {m_dir->path(), {}, Work, {}}; }
    std::wstring workFile(const QString &name) const { return wide(QDir(m_dir->path()).filePath(Work + u'/' + name)); }
    QString workTail(const QString &name) const { return ScriptedVolume::tail(QDir(m_dir->path()).filePath(Work + u'/' + name)); }

    std::unique_ptr<QTemporaryDir> m_dir;
    // What the test put in the folder itself.
    QStringList m_own;
};

void TestVolumeProbe::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_own.clear();
}

void TestVolumeProbe::cleanup()
{
    // Whatever a row did, the probe's folder is gone.
    QCOMPARE(ScriptedVolume::entries(m_dir->path()), m_own);
}

void TestVolumeProbe::fileIdsAcrossARename_data()
{
    QTest::addColumn<QString>("fileSystem");
    QTest::addColumn<bool>("idsFromNames");
    QTest::addColumn<bool>("zeroIds");
    QTest::addColumn<QString>("named");
    QTest::addColumn<QString>("afterRename");
    QTest::addColumn<QString>("repairTakes");

    const QString replaces = u"yes: it replaces logs by a new file"_s;
    const QString inPlace = u"no: it rewrites logs in place"_s;
    QTest::newRow("as the system answers: IDs that stay")
        << QString() << false << false << u"File system: NTFS"_s << u"the same"_s << replaces;
    // FAT's IDs come from where a file's entry lies in its folder.
    QTest::newRow("FAT32: IDs that a rename changes")
        << u"FAT32"_s << true << false << u"File system: FAT32"_s << u"changed"_s << inPlace;
    QTest::newRow("exFAT: IDs that a rename changes")
        << u"exFAT"_s << true << false << u"File system: exFAT"_s << u"changed"_s << inPlace;
    // A share that calls itself NTFS over a disk whose IDs do not hold: the
    // report shows that the repair's choice is wrong there.
    QTest::newRow("a volume named NTFS whose IDs a rename changes")
        << u"NTFS"_s << true << false << u"File system: NTFS"_s << u"changed"_s
        << replaces + u" (NOT what the rename above shows)"_s;
    QTest::newRow("a redirector giving IDs of 0: nothing to compare")
        << u"NTFS"_s << false << true << u"File system: NTFS"_s << u"unknown: the volume gives no IDs"_s << inPlace;
}

void TestVolumeProbe::fileIdsAcrossARename()
{
    QFETCH(QString, fileSystem);
    QFETCH(bool, idsFromNames);
    QFETCH(bool, zeroIds);
    QFETCH(QString, named);
    QFETCH(QString, afterRename);
    QFETCH(QString, repairTakes);

    ScriptedVolume volume;
    volume.fileSystem = fileSystem;
    volume.idsFromNames = idsFromNames;
    volume.zeroIds = zeroIds;
    const VolumeReport report = probeVolume(options());

    QVERIFY(report.workFolderMade.ok());
    QVERIFY(report.rename.ok());
    QCOMPARE(report.repairSeesIds, !zeroIds);
    QVERIFY2(lineOf(report, u"File system:"_s).startsWith(named), qPrintable(lineOf(report, u"File system:"_s)));
    QCOMPARE(lineOf(report, u"ID after a rename:"_s), u"ID after a rename: "_s + afterRename);
    QCOMPARE(lineOf(report, u"The repair takes"_s), u"The repair takes the IDs to hold across a rename: "_s + repairTakes);
    // The system's own IDs are told beside, whatever the repair is answered.
    QVERIFY(report.id64Call.ok());
    QVERIFY(report.id64 != 0);
}

void TestVolumeProbe::flushes_data()
{
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QString>("fileFlush");
    QTest::addColumn<QString>("folderFlush");

    const QString file = u"A file, through the handle that wrote it: "_s;
    const QString folder = u"The folder, opened for writing with backup semantics: "_s;
    QTest::newRow("both taken") << QString() << file + u"succeeded"_s << folder + u"succeeded"_s;
    // As a volume that takes no flush answers.
    QTest::newRow("the written file's refused")
        << u"flush.tmp"_s << file + u"failed: 1 ERROR_INVALID_FUNCTION"_s << folder + u"succeeded"_s;
    QTest::newRow("the folder's refused")
        << u"."_s << file + u"succeeded"_s << folder + u"failed: 1 ERROR_INVALID_FUNCTION"_s;
}

void TestVolumeProbe::flushes()
{
    QFETCH(QString, failing);
    QFETCH(QString, fileFlush);
    QFETCH(QString, folderFlush);

    ScriptedVolume volume;
    volume.flushError = ERROR_INVALID_FUNCTION;
    if (failing == u"."_s)
        volume.failingFlushes.append(ScriptedVolume::tail(QDir(m_dir->path()).filePath(Work)));
    else if (!failing.isEmpty())
        volume.failingFlushes.append(workTail(failing));
    const VolumeReport report = probeVolume(options());

    QVERIFY(report.folderOpen.ok());
    QCOMPARE(lineOf(report, u"A file,"_s), fileFlush);
    QCOMPARE(lineOf(report, u"The folder,"_s), folderFlush);
    // Each flush was asked of its own handle.
    QStringList flushed;
    for (const ScriptedVolume::Flush &flush : volume.flushes())
        flushed.append(flush.file);
    QVERIFY2(flushed.contains(workTail(u"flush.tmp"_s)), qPrintable(flushed.join(u", "_s)));
    QVERIFY2(flushed.contains(ScriptedVolume::tail(QDir(m_dir->path()).filePath(Work))),
             qPrintable(flushed.join(u", "_s)));
}

void TestVolumeProbe::replaceFile_data()
{
    // ReplaceFileW fails so for the log of that name (its stem), the first
    // `failures` times, every time where -1.
    QTest::addColumn<QString>("failing");
    QTest::addColumn<DWORD>("error");
    QTest::addColumn<int>("failures");
    // Moves the log to the backup name before failing, as a share may.
    QTest::addColumn<bool>("movesAside");
    // The report's line for that log; %1 stands for the number of tries.
    QTest::addColumn<QString>("line");

    const QString plain = u"Nobody else holding the log: "_s;
    const QString readDelete = u"Another handle on the log, sharing reading and deletion: "_s;
    QTest::newRow("as the system answers") << QString() << DWORD(0) << 0 << false << plain + u"succeeded"_s;
    // A busy error is retried for about two seconds, as the repair retries it.
    QTest::newRow("a new file held for a moment by an antivirus")
        << u"plain"_s << DWORD(ERROR_SHARING_VIOLATION) << 1 << false
        << plain + u"succeeded at try %1, after busy errors (an antivirus or indexer holding a new file?)"_s;
    // A denial that stays is answered at once, as the repair answers it.
    QTest::newRow("a share that refuses ReplaceFileW's access")
        << u"plain"_s << DWORD(ERROR_ACCESS_DENIED) << -1 << false << plain + u"failed: 5 ERROR_ACCESS_DENIED"_s;
    QTest::newRow("a share that moves the log aside and not the new file in")
        << u"plain"_s << DWORD(ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) << -1 << true
        << plain
            + u"failed: 1177 ERROR_UNABLE_TO_MOVE_REPLACEMENT_2; afterwards the log's name holds nothing, the backup name the old log"_s;
    // With another handle on the log a busy error is its doing: asked once.
    QTest::newRow("sharing reading and deletion: as the system answers")
        << QString() << DWORD(0) << 0 << false << readDelete + u"succeeded"_s;
    QTest::newRow("sharing reading and deletion: refused for the other handle")
        << u"held sharing reading and deletion"_s << DWORD(ERROR_SHARING_VIOLATION) << -1 << false
        << readDelete + u"failed: 32 ERROR_SHARING_VIOLATION"_s;
}

void TestVolumeProbe::replaceFile()
{
    QFETCH(QString, failing);
    QFETCH(DWORD, error);
    QFETCH(int, failures);
    QFETCH(bool, movesAside);
    QFETCH(QString, line);

    ScriptedVolume volume;
    QStringList asked;
    volume.replace = [&](int, const std::wstring &replaced, const std::wstring &backup) -> DWORD {
        const QString name = replacedName(replaced);
        asked.append(name);
        if (name != failing + u".nylg"_s || (failures >= 0 && asked.count(name) > failures))
            return volume.VolumeAnswers::replaceFile(replaced, workFile(QFileInfo(name).completeBaseName() + u".tmp"_s),
                                                     backup);
        if (movesAside && !MoveFileExW(replaced.c_str(), backup.c_str(), 0))
            return GetLastError();
        return error;
    };
    const VolumeReport report = probeVolume(options());

    // As the repair asks: with a backup name, each log in turn, and last
    // with the repair's own handles.
    const int tries = int(asked.count(failing + u".nylg"_s));
    asked.removeDuplicates();
    QCOMPARE(asked, (QStringList{u"plain.nylg"_s, u"held sharing reading.nylg"_s,
                                 u"held sharing reading and deletion.nylg"_s, u"as repaired.nylg"_s}));
    if (failures == 1)
        QCOMPARE(tries, 2);
    else if (failures < 0 && WindowsFile::isBusyError(error) && failing == u"plain"_s)
        QVERIFY2(tries > 2, "a busy error was not retried");
    else if (failures < 0)
        QCOMPARE(tries, 1);
    if (line.contains(u"%1"_s))
        line = line.arg(tries);
    QCOMPARE(lineOf(report, line.section(u':', 0, 0) + u':'), line);

    const ReplaceAnswer &plain = report.replacePlain;
    if (plain.call.ok()) {
        QCOMPARE(plain.name, Holds::NewFile);
        QCOMPARE(plain.backup, Holds::OldLog);
        // The times were set before the replace: the result's is one of them.
        QVERIFY(plain.lastWrite == LastWriteFrom::NewFile || plain.lastWrite == LastWriteFrom::OldLog);
    } else {
        QCOMPARE(plain.name, movesAside ? Holds::Nothing : Holds::OldLog);
        QCOMPARE(plain.backup, movesAside ? Holds::OldLog : Holds::Nothing);
        QCOMPARE(lineOf(report, u"The result's"_s), u"<no line starting with 'The result's'>"_s);
    }
    // Wine gives no object IDs: the log with one is not asked, and said so.
    QVERIFY(!report.objectId.ok());
    QVERIFY2(lineOf(report, u"Object IDs"_s).endsWith(u": the volume gives none"_s),
             qPrintable(lineOf(report, u"Object IDs"_s)));
}

void TestVolumeProbe::theRepairsOwnCalls_data()
{
    QTest::addColumn<bool>("idsFromNames");
    QTest::addColumn<QString>("failingFlush");
    QTest::addColumn<QString>("aside");
    QTest::addColumn<QString>("movedBack");
    QTest::newRow("as the volume answers") << false << QString() << u"ID the same, size the same, last write the same"_s
                                           << u"no"_s;
    // FAT's IDs follow a file's entry: the log moved aside is not known again.
    QTest::newRow("IDs that change on a rename") << true << QString()
                                                 << u"ID CHANGED, size the same, last write the same"_s
                                                 << u"YES, with a read error"_s;
    QTest::newRow("the new file's flush fails") << false << u"as repaired.tmp"_s
                                                << u"ID the same, size the same, last write the same"_s << u"no"_s;
}

// What the replace relies on, asked with the repair's own handles: the log
// moved aside known again, the new file outliving its cleared mark, each
// handle's flush.
void TestVolumeProbe::theRepairsOwnCalls()
{
    QFETCH(bool, idsFromNames);
    QFETCH(QString, failingFlush);
    QFETCH(QString, aside);
    QFETCH(QString, movedBack);
    ScriptedVolume volume;
    volume.idsFromNames = idsFromNames;
    if (!failingFlush.isEmpty())
        volume.failingFlushes.append(workTail(failingFlush));
    const VolumeReport report = probeVolume(options());

    QVERIFY(report.markSet.ok());
    QVERIFY(report.markCleared.ok());
    QCOMPARE(report.keptAfterClose, std::optional<bool>(true));
    QVERIFY(report.replaceAsRepair.call.ok());
    QCOMPARE(lineOf(report, u"The moved-aside log"_s), u"The moved-aside log against the log before: "_s + aside);
    QCOMPARE(lineOf(report, u"The repair moves every replace"_s), u"The repair moves every replace here back: "_s + movedBack);
    QCOMPARE(report.newFileFlush.ok(), failingFlush.isEmpty());
    QCOMPARE(report.newFileFlush.failedWith(ERROR_IO_DEVICE), !failingFlush.isEmpty());
    QVERIFY(report.inPlaceFlush.ok());
    QVERIFY(report.copyFlush.ok());
    QVERIFY(report.nameFlush.ok());
}

void TestVolumeProbe::firstLineSaysWhoseAnswersTheyAre()
{
    const bool underWine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    const QStringList lines = reportLines(probeVolume(options()));
    QVERIFY(!lines.isEmpty());
    QCOMPARE(lines.first().contains(u"UNDER WINE"_s), underWine);
    if (!underWine)
        qInfo("Not under Wine: the first line names Windows alone.");
}

// Wine keeps Windows' sharing rules, so these answers are Windows' own: a
// handle without write sharing keeps a log from being replaced, opened for
// writing and moved over; one that shares deletion too lets ReplaceFileW
// through. The rows without the other handle show that each call works.
void TestVolumeProbe::aReaderSharingOnlyReading()
{
    ScriptedVolume volume;
    const VolumeReport report = probeVolume(options());

    QVERIFY(report.replaceHeldSharingRead.call.failedWith(ERROR_SHARING_VIOLATION));
    QCOMPARE(report.replaceHeldSharingRead.name, Holds::OldLog);
    QVERIFY(report.replaceHeldSharingReadDelete.call.ok());
    QCOMPARE(report.replaceHeldSharingReadDelete.name, Holds::NewFile);

    QVERIFY(report.openForWriting.ok());
    QVERIFY(report.flushByName.ok());
    QVERIFY(report.openForWritingWhileRead.failedWith(ERROR_SHARING_VIOLATION));
    QCOMPARE(lineOf(report, u"Flush through"_s),
             u"Flush through a new handle opened for writing by name: without the reader opened, flush succeeded; "
             "with it not opened: failed: 32 ERROR_SHARING_VIOLATION"_s);
    QVERIFY(report.moveOver.ok());
    QCOMPARE(report.moveOverWhileRead.state, CallAnswer::State::Failed);
}

void TestVolumeProbe::placeholderIsOnlyLookedAt_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<DWORD>("tag");
    QTest::addColumn<QString>("line");

    QTest::newRow("a plain file") << u"絵.nylg"_s << DWORD(0) << u"Reparse tag: none: not a reparse point"_s;
    QTest::newRow("a OneDrive placeholder")
        << u"絵.nylg"_s << DWORD(IO_REPARSE_TAG_CLOUD_3)
        << u"Reparse tag: 0x9000301A IO_REPARSE_TAG_CLOUD_3 (a plain file to the repair)"_s;
    QTest::newRow("a symbolic link")
        << u"絵.nylg"_s << DWORD(IO_REPARSE_TAG_SYMLINK)
        << u"Reparse tag: 0xA000000C IO_REPARSE_TAG_SYMLINK (a link: the repair rewrites a log through it in place)"_s;
    QTest::newRow("no such file")
        << u"gone.nylg"_s << DWORD(0) << u"Opened as a reparse point: failed: 2 ERROR_FILE_NOT_FOUND"_s;
}

void TestVolumeProbe::placeholderIsOnlyLookedAt()
{
    QFETCH(QString, name);
    QFETCH(DWORD, tag);
    QFETCH(QString, line);

    const QString placeholder = m_dir->filePath(u"絵.nylg"_s);
    QVERIFY(writeFile(placeholder, "strokes\n"));
    m_own = {u"絵.nylg"_s};
    const quint64 written = lastWrite(placeholder);
    ScriptedVolume volume;
    if (tag)
        volume.tags.insert(ScriptedVolume::tail(placeholder), tag);
    ProbeOptions given = options();
    given.placeholder = m_dir->filePath(name);
    const VolumeReport report = probeVolume(given);

    QCOMPARE(report.placeholder, QDir::toNativeSeparators(m_dir->filePath(name)));
    QCOMPARE(lineOf(report, line.section(u':', 0, 0) + u':'), line);
    QCOMPARE(read(placeholder), QByteArray("strokes\n"));
    QCOMPARE(lastWrite(placeholder), written);
}

void TestVolumeProbe::endsWithoutItsFiles_data()
{
    QTest::addColumn<int>("stepsBeforeStop");
    QTest::addColumn<bool>("folderThere");
    QTest::addColumn<QString>("last");

    const QString removed = u"Every file the probe made in %1 is removed."_s;
    QTest::newRow("every step") << -1 << true << removed;
    QTest::newRow("stopped by Ctrl+C after the first step") << 1 << true << removed;
    QTest::newRow("stopped before any step") << 0 << true << removed;
    QTest::newRow("the folder is not there")
        << -1 << false << u"The probe's folder %1 could not be made (3 ERROR_PATH_NOT_FOUND): nothing was asked of the volume."_s;
}

void TestVolumeProbe::endsWithoutItsFiles()
{
    QFETCH(int, stepsBeforeStop);
    QFETCH(bool, folderThere);
    QFETCH(QString, last);

    ProbeOptions given = options();
    if (!folderThere)
        given.folder = m_dir->filePath(u"not there"_s);
    int steps = 0;
    if (stepsBeforeStop >= 0)
        given.stopRequested = [&] { return steps++ >= stepsBeforeStop; };
    ScriptedVolume volume;
    const VolumeReport report = probeVolume(given);

    const QString work = QDir::toNativeSeparators(QDir(given.folder).filePath(Work));
    QCOMPARE(report.workFolder, work);
    QCOMPARE(report.stopped, stepsBeforeStop >= 0);
    QCOMPARE(report.leftBehind, QStringList());
    QCOMPARE(reportLines(report).last(), last.arg(work));
    // Stopped before the first step, nothing of the volume was asked.
    QCOMPARE(report.fileSystem.isEmpty(), stepsBeforeStop == 0 || !folderThere);
}

// A program that keeps one of the probe's files open without sharing its
// deletion: the report names what stays, and the program's exit is not
// waited for.
void TestVolumeProbe::aFileHeldByAnotherProgramIsToldAsLeftBehind()
{
    HANDLE held = INVALID_HANDLE_VALUE;
    const auto release = qScopeGuard([&] {
        if (held != INVALID_HANDLE_VALUE)
            CloseHandle(held);
        QDir(QDir(m_dir->path()).filePath(Work)).removeRecursively();
    });
    ScriptedVolume volume;
    volume.replace = [&](int call, const std::wstring &replaced, const std::wstring &backup) -> DWORD {
        if (call == 1) {
            held = CreateFileW(replaced.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
            return ERROR_SHARING_VIOLATION;
        }
        return volume.VolumeAnswers::replaceFile(
            replaced, workFile(QFileInfo(replacedName(replaced)).completeBaseName() + u".tmp"_s), backup);
    };
    const VolumeReport report = probeVolume(options());
    QVERIFY(held != INVALID_HANDLE_VALUE);

    const QString work = QDir::toNativeSeparators(QDir(m_dir->path()).filePath(Work));
    QCOMPARE(report.leftBehind, (QStringList{work + u"\\plain.nylg"_s, work}));
    const QStringList lines = reportLines(report);
    QCOMPARE(lines.mid(lines.size() - 3),
             (QStringList{u"Left behind (held by another program?), to be deleted by hand:"_s,
                          u"  "_s + work + u"\\plain.nylg"_s, u"  "_s + work}));
    // Nothing else stays: only what the other program holds.
    QCOMPARE(ScriptedVolume::entries(QDir(m_dir->path()).filePath(Work)), QStringList{u"plain.nylg"_s});
}

void TestVolumeProbe::aFailingStepThrowsAndLeavesNothing()
{
    ScriptedVolume volume;
    volume.replace = [](int, const std::wstring &, const std::wstring &) -> DWORD {
        throw std::runtime_error("the volume went away");
    };
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, probeVolume(options()));
}

void TestVolumeProbe::program_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    // Lines the output holds; <folder> stands for the folder.
    QTest::addColumn<QStringList>("shows");

    QTest::newRow("a folder in any script, with a placeholder")
        << QStringList{u"<folder>"_s, u"--placeholder"_s, u"<folder>\\絵チャット😀.nylg"_s} << 0
        << QStringList{u"Folder: <folder>"_s, u"Placeholder: <folder>\\絵チャット😀.nylg"_s, u"File system: NTFS, drive type fixed"_s};
    QTest::newRow("the current folder") << QStringList() << 0 << QStringList{u"Folder: <folder>"_s};
    QTest::newRow("a folder that is not there")
        << QStringList{u"<folder>\\なし"_s} << 1 << QStringList{u"Folder: <folder>\\なし"_s};
    QTest::newRow("an unknown option") << QStringList{u"--fix"_s} << 2 << QStringList{u"zeved-volume-probe: unknown option --fix"_s};
    QTest::newRow("--placeholder without a path") << QStringList{u"--placeholder"_s} << 2
                                                  << QStringList{u"zeved-volume-probe: --placeholder needs a path"_s};
}

// The real program, its output read from a pipe: UTF-8, every character of
// the folder's name intact.
void TestVolumeProbe::program()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QStringList, shows);

    const QString folder = m_dir->filePath(u"ログ🗂"_s);
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(writeFile(QDir(folder).filePath(u"絵チャット😀.nylg"_s), "strokes\n"));
    m_own = {u"ログ🗂"_s};
    const QString native = QDir::toNativeSeparators(folder);
    for (QString &argument : arguments)
        argument.replace(u"<folder>"_s, native);

    QProcess program;
    program.setWorkingDirectory(folder);
    program.start(QStringLiteral(ZEVED_VOLUME_PROBE), arguments);
    QVERIFY(program.waitForFinished(60000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    const QStringList output = QString::fromUtf8(program.readAllStandardOutput() + program.readAllStandardError())
                                   .split(u"\r\n"_s);
    QCOMPARE(program.exitCode(), status);
    for (const QString &line : shows) {
        QVERIFY2(std::any_of(output.begin(), output.end(),
                             [&](const QString &shown) { return shown.trimmed() == QString(line).replace(u"<folder>"_s, native); }),
                 qPrintable(output.join(u'\n')));
    }
    QCOMPARE(ScriptedVolume::entries(folder), QStringList{u"絵チャット😀.nylg"_s});
    // Wine holds an ended program's current folder for a moment.
    QTRY_VERIFY_WITH_TIMEOUT(QDir(folder).removeRecursively(), 10000);
    m_own.clear();
}

QTEST_MAIN(TestVolumeProbe)
#include "tst_volumeprobe.moc"
