#pragma once

#include <QtGlobal>

// The four numbers a repair writes into the header block. Any 32-bit value is
// written as it is: range checks belong to the fields that produce them.
struct RepairSettings
{
    qint32 width = 900;
    qint32 height = 1200;
    qint32 lineCount = 6000;
    qint32 quality = 1;

    friend bool operator==(const RepairSettings &, const RepairSettings &) = default;
};
