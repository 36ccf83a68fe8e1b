#pragma once

#include "BackupFiles.h"
#include "CopyProgress.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

// What only a system can answer about a log under repair, one implementation
// a system (linux/, windows/): how it is opened and refused, whether a new
// file may take its place and the replace itself, and whether the system
// holds other programs off the log while it is rewritten in place. The
// rewrite in place is written once over these, in LogRewrite.cpp.
namespace LogFiles {

// Waiting for another instance of this program that repairs the same log.
struct Turn
{
    // Called now and then while the other instance has the log: the window
    // stays answered and shows that it waits.
    std::function<void()> waiting;
    // Called once the turn is had, before the log is looked at, with the
    // path the log's records keep and the file it is: what another instance
    // left part-way on the log, by whatever name it reached it, is settled
    // first. Throws RepairError where it cannot be.
    std::function<void(const QString &recordedPath, const BackupFiles::Identity &identity)> settle;
};

// How long a repair waits for another instance's turn before it is refused.
constexpr int TurnWaitMs = 30'000;

// What a replace writes down in the user's state folder before it gives a
// file a name beside the log, so that a start after a kill or a power cut
// settles what it left there (LeftoverNote.h); destroyed, it goes, unless kept.
class Note
{
public:
    virtual ~Note() = default;
    virtual bool isOpen() const = 0;
    // The folder it lies in, for the message where it cannot be made.
    virtual QString folder() const = 0;
    // Names the new file, on the disk, before the file has that name. False,
    // with no note left, where it cannot be written.
    [[nodiscard]] virtual bool nameNewFile(const QString &newFile) = 0;
    // Names the replace about to be made, on the disk: the log, the name its
    // old bytes are about to have, and the block that tells a start whether
    // the new file reached the log's name, whatever the file system's IDs
    // say. False, with no note left, where it cannot be written.
    [[nodiscard]] virtual bool nameReplace(const QString &log, const QString &movedAside, const QByteArray &block) = 0;
    // Something it names could not be removed now: the note stays for the
    // next start, which may act on it from now on.
    virtual void keep() = 0;
};
// Makes a note, naming nothing yet; not open where the state folder takes none.
using NoteMaker = std::function<std::unique_ptr<Note>()>;

// Names a repair may give beside its new file, the new file's name followed
// by one of these, which the new file's note covers too: an empty file that
// asks whether the file system gives a file a second name, and the old log's
// second name (or the name it is renamed aside to) while the new file is
// renamed to the log's.
inline constexpr char SecondNameProbeSuffix[] = ".probe";
inline constexpr char OldLogSuffix[] = ".old";

enum class Method { NewFile, InPlace };

enum class Replaced {
    Yes,
    // The log as it was: to be rewritten in place.
    LogUntouched,
};

// What the system says of other programs while the log is rewritten in place.
enum class Others {
    // They cannot write it: it is held against writing.
    HeldOff,
    // Another program waits to open it: the rewrite gives way.
    Waiting,
};

enum class Allocated { Yes, Unsupported, Failed };

// One log, opened for a repair, its turn held until it is destroyed.
class Log
{
public:
    virtual ~Log() = default;

    // The full path its records keep.
    virtual QString recordedPath() const = 0;
    virtual BackupFiles::Identity identity() const = 0;

    // Decides as the system's table says; for a new file, makes it, with a
    // note from `makeNote`.
    virtual Method chooseMethod(const NoteMaker &makeNote) = 0;
    // Replaced, or the log as it was, to be rewritten in place. Throws
    // RepairError, the log then untouched or the message saying where its
    // old bytes are. A replace that put the new file in the log's place but
    // has more to tell (what another program wrote, kept aside; a repair
    // not yet known to be on the disk) returns Yes and says it in `told`.
    virtual Replaced replaceByNewFile(const QByteArray &block, const CopyProgress &progress, QString &told) = 0;

    // In place: the log's one handle for reading and writing, held against
    // every other writer until letOthersIn(). Throws RepairError: the open
    // error where another program holds the log open, "cannot create" where
    // nothing holds other programs off it here (no lease, a network or FUSE
    // home): it is never written then.
    virtual BackupFiles::Native openForRewrite() = 0;
    // Throws a read error unless the log is still the file read, of `size`
    // bytes: asked last before the log is first written.
    virtual void checkUnchanged(qint64 size) = 0;
    virtual Others others() = 0;
    // Lets a program waiting to open the log go on.
    virtual void letOthersIn() = 0;
};

// Opens the log at `path` for a repair, refusing it as the system's table
// says, once the turn is had. Throws RepairError.
std::unique_ptr<Log> openLog(const QString &path, const Turn &turn);

// Reserves the log's room from `from` to `to` without cutting it; Unsupported
// where the file system cannot.
Allocated allocate(BackupFiles::Native file, qint64 from, qint64 to);

} // namespace LogFiles
