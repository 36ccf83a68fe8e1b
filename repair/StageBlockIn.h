#pragma once

#include "StagingFile.h"

#include <optional>

// Writes `bytes` as the staging file in `folder` and returns it with the bytes
// read back; an empty optional where the folder takes no new file. Throws
// RepairError on any other failure. stateFolder holds what the next start
// needs should the program be ended part-way. Through a new file that
// replaces Temp.txt (NewStagingFile.h).
std::optional<StagedBlock> stageBlockIn(const QString &folder, const QString &stateFolder, const QByteArray &bytes);
