#pragma once

#include "BackupFiles.h"
#include "CopyProgress.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

// What only a system can answer about a log under repair, one implementation
// a system (linux/, windows/): how it is opened and refused, whether a new
// file may take its place and the replace itself, and how another program
// writing it is seen. The order of the questions and the rewrite in place
// are written once over these, in LogRewrite.cpp, as QSaveFile keeps its
// rename per engine and its policy once.
namespace LogFiles {

// Waiting for another instance of this program that repairs the same log.
struct Turn
{
    // Called now and then while the other instance has the log: the window
    // stays answered and shows that it waits.
    std::function<void()> waiting;
    // Called once the turn is had, before the log is looked at, with the
    // path the log's records keep: what another instance left part-way on
    // the log is settled first. Throws RepairError where it cannot be.
    std::function<void(const QString &recordedPath)> settle;
};

// How long a repair waits for another instance's turn on the same log
// before it is refused.
constexpr int TurnWaitMs = 30'000;

enum class Method { NewFile, InPlace };
enum class Replaced { Yes, LogUntouched };

// What the system says of other programs while the log is rewritten in place.
enum class Others {
    // They cannot write it: it is held against writing.
    HeldOff,
    // A lease watches it, and no one waits to write.
    NoneWaiting,
    // Another program waits to write or cut it.
    WriterWaiting,
    // Nothing watches: they are seen only by what they change.
    Unwatched,
};

enum class Allocated { Yes, Unsupported, Failed };
enum class Appended { Yes, Unsupported, Failed };

// One log, opened for a repair, its turn held until it is destroyed.
class Log
{
public:
    virtual ~Log() = default;

    // The full path its records keep, and what tells it from other files.
    virtual QString recordedPath() const = 0;
    virtual BackupFiles::Identity identity() const = 0;

    // Decides as the system's table says; for a new file, makes it.
    virtual Method chooseMethod(const QString &stateFolder) = 0;
    // Replaced, or the log as it was, to be rewritten in place. Throws
    // RepairError, the log then untouched or the message saying where its
    // old bytes are.
    virtual Replaced replaceByNewFile(const QByteArray &block, const CopyProgress &progress) = 0;

    // In place: the log's one handle for reading and writing. Throws
    // RepairError.
    virtual BackupFiles::Native openForRewrite() = 0;
    // Throws a read error unless the log is still the file read, of `size`
    // bytes, as it was read; the open error where another program is seen
    // holding it open for writing. Asked last before the log is written.
    virtual void checkUnchanged(qint64 size) = 0;
    // Throws the open error where another program is seen to have written
    // the log since it was read: asked at every piece while its old bytes
    // are copied aside, so that a program that keeps writing it is told at
    // once rather than after the whole copy.
    virtual void refuseIfWrittenMeanwhile() = 0;
    virtual Others others() = 0;
    // The log's name still reaches the file under repair.
    virtual bool nameReachesLog() = 0;
    // Lets a program waiting to write go on.
    virtual void letOthersIn() = 0;
};

// Opens the log at `path` for a repair, refusing it as the system's table
// says, once the turn is had. Throws RepairError.
std::unique_ptr<Log> openLog(const QString &path, const Turn &turn);

// Reserves the log's room from `from` to `to` without cutting it; Unsupported
// where the file system cannot.
Allocated allocate(BackupFiles::Native file, qint64 from, qint64 to);

// Writes `bytes` at the log's end wherever it is when the write lands, as
// another program appends: Unsupported where the system cannot (and where
// the log is held against other programs' writes, which makes it needless).
// Failed may have written some of them.
Appended appendAtEnd(BackupFiles::Native file, const QByteArray &bytes);

} // namespace LogFiles
