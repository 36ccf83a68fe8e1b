#pragma once

#include "VolumeReport.h"

#include <QString>

#include <functional>

struct ProbeOptions
{
    // The folder on the volume to look at; its own files are never opened.
    QString folder;
    // A file to read the reparse tag of (a cloud placeholder), never written;
    // empty: none.
    QString placeholder;
    // The name of the folder the probe makes inside `folder` for its files;
    // empty: a new one with a random suffix. Tests name it, so that they can
    // script the volume's answers for its files by name.
    QString workFolderName;
    // Asked between steps: true ends the probe early, its files removed.
    std::function<bool()> stopRequested;
};

// Asks the volume under the folder what the repair relies on: its file
// system, file IDs and whether they survive a rename, which flushes it
// takes, how ReplaceFileW answers with and without other handles on the log,
// and whether a reader blocks a flush by name or a rename over the log. Every
// file it makes lies in a folder of its own inside the one given, which is
// removed before it returns, also where a step fails or throws. The file
// system's name, reparse tags, identities, ReplaceFileW and flushes are asked
// through VolumeAnswers, as the repair asks them, so that tests can script
// them.
VolumeReport probeVolume(const ProbeOptions &options);
