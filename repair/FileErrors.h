#pragma once

#include "RepairError.h"

// The texts of the file layer; a path is shown exactly as it was used.
namespace FileErrors {
RepairError cannotCreate(const QString &path);
RepairError cannotOpen(const QString &path);
RepairError readError();
RepairError writeError();
RepairError outOfMemory();
} // namespace FileErrors
