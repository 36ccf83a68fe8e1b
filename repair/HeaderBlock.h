#pragma once

#include "RepairSettings.h"

#include <QByteArray>
#include <QStringList>

// The seven lines that make a paint-chat log replayable, in file order.
QStringList headerBlockLines(const RepairSettings &settings);

// Every line followed by CR LF, as single-byte ASCII.
QByteArray headerBlockBytes(const QStringList &lines);
