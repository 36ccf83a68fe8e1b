#pragma once

#include "LogRewrite.h"
#include "RepairSettings.h"
#include "StateFolder.h"
#include "UserFeedback.h"

#include <QString>

#include <functional>

// What a repair reads from the window that runs it, at the moment it runs.
struct RepairContext
{
    // The log to repair; empty when none is selected.
    const QString &currentFile;
    // Read once per repair, after the selection has been checked.
    std::function<RepairSettings()> settings;
    // The folder that holds the staging file: the program's own folder, where
    // it takes the file.
    QString programFolder;
    UserFeedback &feedback;
    CopyProgress progress = {};
    // The user's own folder: the staging file where the program's folder
    // takes none, and the copy of a log rewritten in place.
    QString stateFolder = userStateFolder();
};

// Puts a header block in front of the log named by currentFile: the block is
// written to the staging file, read back from the file this repair wrote, and
// joined to the log's old bytes.
// With no file selected the user is asked to pick one and nothing is written.
// Throws RepairError with the text to show; the log is then left as it was.
// Returns what the user is told beside the success, usually nothing.
QString RepairCurrentFile(const RepairContext &context);
