#pragma once

#include "BackupFiles.h"

#include <QByteArray>
#include <QString>

#include <memory>

// A new file beside Temp.txt that takes its place once it holds the whole
// block: what writing the staging file needs of the system's own file calls.
// The steps, and which error each failure gives, are stageBlockIn's
// (StagingFile.cpp); each system implements these calls in its own
// NewStagingFile.cpp.
class NewStagingFile
{
public:
    // How making the file, or moving it over Temp.txt, ended.
    enum class Outcome {
        Done,
        // The folder takes no new staging file: the state folder is tried.
        NoNewFileHere,
        // The note that names the file for the next start could not be made.
        StateFolderFailed,
        Failed,
    };

    // Nothing is made yet. `stagingFile` is Temp.txt's path in `folder`. The
    // state folder holds what the next start needs, should the program be
    // ended before the file is moved over Temp.txt.
    NewStagingFile(const QString &folder, const QString &stagingFile, const QString &stateFolder);
    // A file that was not moved over Temp.txt goes, and its note with it.
    ~NewStagingFile();
    NewStagingFile(const NewStagingFile &) = delete;
    NewStagingFile &operator=(const NewStagingFile &) = delete;

    // Makes the file, empty. The calls below only once this is Done.
    Outcome create();
    // Whether Temp.txt is absent or a plain file the user may write: a link,
    // a folder, a device or a read-only file is not replaced.
    bool mayReplace() const;
    // Writes the bytes from the start and makes them durable: Failed where
    // they cannot be written; NoNewFileHere where they are written but the
    // disk fails to keep them, so that the state folder is tried.
    Outcome writeDurably(const QByteArray &bytes);
    // The file's own handle, for reading it back.
    BackupFiles::Native file() const;
    // Moves the file over Temp.txt.
    Outcome moveOver();

private:
    // The system's handles on the file, the folder and the note.
    struct System;
    std::unique_ptr<System> m_system;
};
