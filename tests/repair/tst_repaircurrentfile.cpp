// What a repair does to the log, the staging file and the user, run in this
// process with the privileges it has.

#include "RecordingDialogs.h"
#include "RepairCurrentFile.h"
#include "RepairError.h"
#include "LinuxFixture.h"

#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <limits>
#include <optional>
#include <new>
#include <utility>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace fixture;

namespace {

// How many more copies the kernel does before it refuses, as kernels and file
// systems that cannot copy between files do; -1: no limit.
int g_kernelCopiesLeft = -1;

} // namespace

#ifdef Q_OS_LINUX
// Stands in for the C library's copy_file_range(), which the repair uses
// where it can, so that the tests reach the copy by reading and writing too.
extern "C" ssize_t copy_file_range(int in, loff_t *inOffset, int out, loff_t *outOffset, size_t length,
                                   unsigned int flags) noexcept
{
    if (g_kernelCopiesLeft == 0) {
        errno = EXDEV;
        return -1;
    }
    if (g_kernelCopiesLeft > 0)
        --g_kernelCopiesLeft;
    using Copy = ssize_t (*)(int, loff_t *, int, loff_t *, size_t, unsigned int);
    static const auto next = reinterpret_cast<Copy>(::dlsym(RTLD_NEXT, "copy_file_range"));
    return next(in, inOffset, out, outOffset, length, flags);
}
#endif

namespace {

enum class Change { Cut, Append, Replaced };

const QString CannotOpen = u"ファイル %log は開けません"_s;
const QString ReadError = u"ストリームからの読み込みエラー"_s;

mode_t modeBits(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

// What the link says, as written in it.
QString linkText(const QString &path)
{
    char text[4096];
    const ssize_t length = ::readlink(QFile::encodeName(path).constData(), text, sizeof text);
    return length < 0 ? QString() : QFile::decodeName(QByteArray(text, length));
}

} // namespace

class TestRepairCurrentFile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void permissionsAreKept_data();
    void permissionsAreKept();
    void symbolicLinksAreKept_data();
    void symbolicLinksAreKept();
    void copyWithoutTheKernel_data();
    void copyWithoutTheKernel();
    void logChangedDuringRepair_data();
    void logChangedDuringRepair();
    void logHeldOpenByAnotherProgram_data();
    void logHeldOpenByAnotherProgram();
    void runningOutOfMemoryIsReported();
    void stagingFolderChoice_data();
    void stagingFolderChoice();
};

void TestRepairCurrentFile::permissionsAreKept_data()
{
    QTest::addColumn<int>("mode");

    QTest::newRow("0640") << 0640;
    QTest::newRow("0600") << 0600;
    QTest::newRow("0604, others may read") << 0604;
    QTest::newRow("0755, executable") << 0755;
    // Bits the umask would take away from a newly created file.
    QTest::newRow("0666, writable by all") << 0666;
}

void TestRepairCurrentFile::permissionsAreKept()
{
    QFETCH(int, mode);

    const mode_t previousMask = ::umask(022);
    const auto restoreMask = qScopeGuard([previousMask] { ::umask(previousMask); });
    Folders folders;
    QVERIFY(folders.root.isValid());
    const QString log = folders.root.filePath(u"a.nylg"_s);
    QVERIFY(writeBytes(log, "old"));
    QCOMPARE(::chmod(QFile::encodeName(log).constData(), mode_t(mode)), 0);

    RecordingDialogs dialogs;
    QCOMPARE(repairAndCatch(folders.context(log, dialogs)), QString());

    QCOMPARE(readBytes(log), DefaultBlock + "old");
    QCOMPARE(modeBits(log), mode_t(mode));
}

void TestRepairCurrentFile::symbolicLinksAreKept_data()
{
    // Relative to the temporary folder: the link, what it points to as
    // written in the link, and the file that is finally reached.
    QTest::addColumn<QString>("link");
    QTest::addColumn<QStringList>("chain");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("error");

    QTest::newRow("relative link in the same folder")
        << u"link.nylg"_s << QStringList{u"real.nylg"_s} << u"real.nylg"_s << QString();
    QTest::newRow("relative link into another folder")
        << u"links/link.nylg"_s << QStringList{u"../logs/real.nylg"_s} << u"logs/real.nylg"_s << QString();
    QTest::newRow("absolute link") << u"link.nylg"_s << QStringList{u"%root/logs/real.nylg"_s}
                                   << u"logs/real.nylg"_s << QString();
    QTest::newRow("link to a link")
        << u"link.nylg"_s << QStringList{u"middle.nylg"_s, u"logs/real.nylg"_s} << u"logs/real.nylg"_s
        << QString();
    QTest::newRow("dangling link: open error with the link's path")
        << u"link.nylg"_s << QStringList{u"nowhere.nylg"_s} << QString() << CannotOpen;
}

void TestRepairCurrentFile::symbolicLinksAreKept()
{
    QFETCH(QString, link);
    QFETCH(QStringList, chain);
    QFETCH(QString, target);
    QFETCH(QString, error);

    Folders folders;
    QVERIFY(folders.root.isValid());
    const QDir root(folders.root.path());
    QVERIFY(root.mkpath(u"links"_s) && root.mkpath(u"logs"_s));
    for (QString &written : chain)
        written.replace(u"%root"_s, root.path());
    // Each link of the chain lies where the one before it points.
    QString from = root.filePath(link);
    for (const QString &to : chain) {
        QVERIFY(QFile::link(to, from));
        from = QFileInfo(from).dir().filePath(to);
    }
    const QByteArray old = randomBytes(3000, 5);
    if (!target.isEmpty())
        QVERIFY(writeBytes(root.filePath(target), old));
    const auto snapshot = [&] {
        return QList<QStringList>{entries(root.path()), entries(root.filePath(u"links"_s)),
                                  entries(root.filePath(u"logs"_s))};
    };
    const QList<QStringList> before = snapshot();

    RecordingDialogs dialogs;
    const QString path = root.filePath(link);
    QCOMPARE(repairAndCatch(folders.context(path, dialogs)),
             QString(error).replace(u"%log"_s, path));

    QVERIFY(QFileInfo(path).isSymLink());
    QCOMPARE(linkText(path), chain.first());
    if (!target.isEmpty()) {
        QVERIFY(!QFileInfo(root.filePath(target)).isSymLink());
        QCOMPARE(readBytes(root.filePath(target)), DefaultBlock + old);
    }
    // No temporary file is left beside the link or the file it reaches.
    QCOMPARE(snapshot(), before);
}

void TestRepairCurrentFile::copyWithoutTheKernel_data()
{
    QTest::addColumn<qint64>("oldSize");
    // Copies the kernel does before it refuses.
    QTest::addColumn<int>("kernelCopies");

    const qint64 severalChunks = (5 << 20) / 2 + 13;
    QTest::newRow("refused at once: empty log") << qint64(0) << 0;
    QTest::newRow("refused at once: log shorter than the block") << qint64(50) << 0;
    QTest::newRow("refused at once: one byte over a chunk") << qint64((1 << 20) + 1) << 0;
    QTest::newRow("refused at once: several chunks") << severalChunks << 0;
    QTest::newRow("refused after the first chunk") << severalChunks << 1;
    QTest::newRow("refused after two chunks") << severalChunks << 2;
}

void TestRepairCurrentFile::copyWithoutTheKernel()
{
    QFETCH(qint64, oldSize);
    QFETCH(int, kernelCopies);

    g_kernelCopiesLeft = kernelCopies;
    const auto noLimit = qScopeGuard([] { g_kernelCopiesLeft = -1; });
    Folders folders;
    QVERIFY(folders.root.isValid());
    const QString log = folders.root.filePath(u"a.nylg"_s);
    const QByteArray old = randomBytes(oldSize, 13);
    QVERIFY(writeBytes(log, old));

    RecordingDialogs dialogs;
    qint64 lastDone = -1;
    const CopyProgress progress = [&](qint64 done, qint64) { lastDone = done; };
    QCOMPARE(repairAndCatch(folders.context(log, dialogs, progress)),
             QString());

    QCOMPARE(readBytes(log), DefaultBlock + old);
    if (oldSize > 0)
        QCOMPARE(lastDone, DefaultBlock.size() + oldSize);
    QCOMPARE(entries(folders.root.path()), (QStringList{u"a.nylg"_s, u"program"_s}));
}

void TestRepairCurrentFile::logChangedDuringRepair_data()
{
    // The log changes at the first progress report, while its bytes are being
    // copied: a chat client still writing it, or saving a newer one over it.
    QTest::addColumn<Change>("change");
    QTest::addColumn<qint64>("cutTo");
    QTest::addColumn<int>("kernelCopies");
    // A second hard link makes the repair rewrite the log in place.
    QTest::addColumn<bool>("inPlace");
    // The progress report at which it changes: in place, reports 1 to 3 come
    // while the log is copied aside, 4 to 6 while it is moved.
    QTest::addColumn<int>("atReport");
    const qint64 secondChunk = (3 << 20) / 2;
    QTest::newRow("cut to nothing") << Change::Cut << qint64(0) << -1 << false << 1;
    QTest::newRow("cut where the first chunk ends") << Change::Cut << qint64(1 << 20) << -1 << false << 1;
    QTest::newRow("cut inside the second chunk") << Change::Cut << secondChunk << -1 << false << 1;
    QTest::newRow("cut inside the second chunk, copied by reading and writing")
        << Change::Cut << secondChunk << 0 << false << 1;
    QTest::newRow("cut, in place") << Change::Cut << secondChunk << -1 << true << 1;
    QTest::newRow("bytes appended") << Change::Append << qint64(0) << -1 << false << 1;
    QTest::newRow("bytes appended, copied by reading and writing") << Change::Append << qint64(0) << 0 << false << 1;
    QTest::newRow("bytes appended, in place") << Change::Append << qint64(0) << -1 << true << 1;
    QTest::newRow("a newer log renamed over it") << Change::Replaced << qint64(0) << -1 << false << 1;
    QTest::newRow("a newer log renamed over it, in place") << Change::Replaced << qint64(0) << -1 << true << 1;

    QTest::newRow("bytes appended while moved in place: put back, the bytes after the old ones")
        << Change::Append << qint64(0) << -1 << true << 5;
    QTest::newRow("cut while moved in place: put back, then cut")
        << Change::Cut << secondChunk << -1 << true << 5;
}


void TestRepairCurrentFile::logChangedDuringRepair()
{
    QFETCH(Change, change);
    QFETCH(qint64, cutTo);
    QFETCH(int, kernelCopies);
    QFETCH(bool, inPlace);
    QFETCH(int, atReport);

    g_kernelCopiesLeft = kernelCopies;
    const auto noLimit = qScopeGuard([] { g_kernelCopiesLeft = -1; });
    Folders folders;
    QVERIFY(folders.root.isValid());
    const QString log = folders.root.filePath(u"a.nylg"_s);
    const QByteArray old = randomBytes(3 << 20, 9);
    QVERIFY(writeBytes(log, old));
    QStringList expectedEntries = {u"a.nylg"_s, u"program"_s};
    if (inPlace) {
        QCOMPARE(::link(QFile::encodeName(log).constData(), QFile::encodeName(log + u".link"_s).constData()), 0);
        expectedEntries.insert(1, u"a.nylg.link"_s);
    }
    const QByteArray appended = "written while the repair ran";
    const QByteArray newer = "a newer log";

    RecordingDialogs dialogs;
    bool changed = false;
    int reports = 0;
    std::unique_ptr<ForeignChange> foreign;
    const CopyProgress changeOnce = [&](qint64, qint64) {
        if (++reports != atReport)
            return;
        changed = true;
        foreign = std::make_unique<ForeignChange>(log, [&] {
            switch (change) {
            case Change::Cut:
                return QFile::resize(log, cutTo);
            case Change::Append: {
                QFile file(log);
                return file.open(QIODevice::Append) && file.write(appended) == appended.size();
            }
            case Change::Replaced:
                return writeBytes(log + u".new"_s, newer)
                    && ::rename(QFile::encodeName(log + u".new"_s).constData(), QFile::encodeName(log).constData())
                    == 0;
            }
            return false;
        });
    };
    QCOMPARE(repairAndCatch(folders.context(log, dialogs, changeOnce)), ReadError);
    QVERIFY(changed);
    QVERIFY2(foreign->finish(), "the other program's change failed");
    // The log is as the change left it: the repair neither replaced nor wrote it.
    switch (change) {
    case Change::Cut:
        QCOMPARE(readBytes(log), old.left(cutTo));
        break;
    case Change::Append:
        QCOMPARE(readBytes(log), old + appended);
        break;
    case Change::Replaced:
        QCOMPARE(readBytes(log), newer);
        break;
    }
    QCOMPARE(entries(folders.root.path()), expectedEntries);
    // Nor is a copy of it left in the state folder.
    QCOMPARE(entries(folders.state), QStringList());
}

void TestRepairCurrentFile::logHeldOpenByAnotherProgram_data()
{
    // How another program holds the log open from before the repair to
    // after it, as a chat client holds the log it records.
    QTest::addColumn<int>("access");
    // A second hard link makes the repair rewrite the log in place.
    QTest::addColumn<bool>("inPlace");
    // Empty where the repair succeeds.
    QTest::addColumn<QString>("error");

    QTest::newRow("open for appending: refused before anything is written")
        << int(O_WRONLY | O_APPEND) << false << CannotOpen;
    QTest::newRow("open for appending, in place: refused before anything is written")
        << int(O_WRONLY | O_APPEND) << true << CannotOpen;
    QTest::newRow("open for reading and writing: refused") << int(O_RDWR) << false << CannotOpen;
    QTest::newRow("open for reading only: replaced") << int(O_RDONLY) << false << QString();
    // A write lease, which holds other programs off while the log is
    // rewritten in place, is granted only where no one else has it open.
    QTest::newRow("open for reading only, in place: refused before anything is written")
        << int(O_RDONLY) << true << CannotOpen;
}

void TestRepairCurrentFile::logHeldOpenByAnotherProgram()
{
    QFETCH(int, access);
    QFETCH(bool, inPlace);
    QFETCH(QString, error);

    Folders folders;
    QVERIFY(folders.root.isValid());
    const QString log = folders.root.filePath(u"a.nylg"_s);
    const QByteArray old = randomBytes((5 << 20) / 2 + 13, 41);
    QVERIFY(writeBytes(log, old));
    if (inPlace)
        QCOMPARE(::link(QFile::encodeName(log).constData(), QFile::encodeName(log + u".link"_s).constData()), 0);
    const int held = ::open(QFile::encodeName(log).constData(), access | O_CLOEXEC);
    QVERIFY(held >= 0);
    const auto closeHeld = qScopeGuard([&] { ::close(held); });
    struct stat before {};
    QCOMPARE(::stat(QFile::encodeName(log).constData(), &before), 0);

    RecordingDialogs dialogs;
    int reports = 0;
    const QString thrown = repairAndCatch(folders.context(log, dialogs, [&](qint64, qint64) { ++reports; }));

    QCOMPARE(thrown, QString(error).replace(u"%log"_s, log));
    struct stat after {};
    QCOMPARE(::stat(QFile::encodeName(log).constData(), &after), 0);
    if (!error.isEmpty()) {
        QCOMPARE(reports, 0);
        QCOMPARE(readBytes(log), old);
        QCOMPARE(after.st_ino, before.st_ino);
        // What the program writes next still reaches the log.
        if (access & O_APPEND) {
            const QByteArray later = "written after the refusal";
            QCOMPARE(::write(held, later.constData(), size_t(later.size())), ssize_t(later.size()));
            QCOMPARE(readBytes(log), old + later);
        }
    } else {
        QCOMPARE(readBytes(log), DefaultBlock + old);
        QCOMPARE(after.st_ino == before.st_ino, inPlace);
    }
    QCOMPARE(entries(folders.state), QStringList());
}

void TestRepairCurrentFile::runningOutOfMemoryIsReported()
{
    Folders folders;
    QVERIFY(folders.root.isValid());
    const QString log = folders.root.filePath(u"a.nylg"_s);
    QVERIFY(writeBytes(log, "old"));

    RecordingDialogs dialogs;
    const auto exhausted = []() -> RepairSettings { throw std::bad_alloc(); };
    QCOMPARE(repairAndCatch({log, exhausted, folders.programFolder, dialogs, {}, folders.state}),
             u"メモリストリームの拡大中にメモリが足りなくなりました"_s);
    QCOMPARE(readBytes(log), QByteArray("old"));
    QVERIFY(dialogs.calls.isEmpty());
}

void TestRepairCurrentFile::stagingFolderChoice_data()
{
    QTest::addColumn<bool>("programFolderWritable");
    // The user's state home is a file, so no state folder can be made in it.
    QTest::addColumn<bool>("stateHomeBlocked");
    // "program" or "state": where Temp.txt is written; empty: nowhere.
    QTest::addColumn<QString>("stagedIn");

    QTest::newRow("writable program folder keeps the staging file") << true << false << u"program"_s;
    // Staged all the same, but the log is not replaced: nothing would name
    // for a start what a kill left beside it.
    QTest::newRow("writable program folder, no state folder: staged, the log refused")
        << true << true << u"program"_s;
    QTest::newRow("read-only program folder: the user's state folder") << false << false << u"state"_s;
    QTest::newRow("read-only program folder and no state folder: the state path is named")
        << false << true << QString();
}

void TestRepairCurrentFile::stagingFolderChoice()
{
    QFETCH(bool, programFolderWritable);
    QFETCH(bool, stateHomeBlocked);
    QFETCH(QString, stagedIn);

    Folders folders;
    QVERIFY(folders.root.isValid() && folders.stateHome.isValid());
    const QString log = folders.root.filePath(u"a.nylg"_s);
    QVERIFY(writeBytes(log, "old"));
    QString state = folders.state;
    if (stateHomeBlocked) {
        QVERIFY(writeBytes(folders.stateHome.filePath(u"file"_s), "not a folder"));
        state = folders.stateHome.filePath(u"file/zeved"_s);
    }
    // Root may write into any folder whatever its mode: a read-only mount
    // stands for a read-only installation then.
    std::optional<TmpfsMount> readOnly;
    if (!programFolderWritable) {
        if (::geteuid() == 0) {
            readOnly.emplace(folders.programFolder, MS_RDONLY, "size=64k");
            if (!readOnly->isMounted())
                QSKIP(qPrintable(u"cannot mount a read-only tmpfs here: "_s + readOnly->error()));
        } else {
            QVERIFY(QFile::setPermissions(folders.programFolder, QFile::ReadOwner | QFile::ExeOwner));
        }
    }

    RecordingDialogs dialogs;
    RepairContext context = folders.context(log, dialogs);
    context.stateFolder = state;
    const QString stateStaging = state + u"/Temp.txt"_s;
    const bool logRefused = stateHomeBlocked && !stagedIn.isEmpty();
    QCOMPARE(repairAndCatch(context), stagedIn.isEmpty() ? u"ファイル %1 を作成できません"_s.arg(stateStaging)
                                          : logRefused     ? u"ファイル %1 を作成できません"_s.arg(state)
                                                           : QString());
    QCOMPARE(readBytes(log), stagedIn.isEmpty() || logRefused ? QByteArray("old") : DefaultBlock + "old");
    QCOMPARE(readBytes(folders.staging), stagedIn == u"program"_s ? DefaultBlock : QByteArray());
    QCOMPARE(readBytes(stateStaging), stagedIn == u"state"_s ? DefaultBlock : QByteArray());
    QCOMPARE(entries(folders.programFolder), stagedIn == u"program"_s ? QStringList{u"Temp.txt"_s} : QStringList());
}

QTEST_APPLESS_MAIN(TestRepairCurrentFile)
#include "tst_repaircurrentfile.moc"
