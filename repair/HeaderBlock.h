#pragma once

#include "RepairSettings.h"

#include <QByteArray>
#include <QStringList>

// The seven lines that make a paint-chat log replayable, in file order.
QStringList headerBlockLines(const RepairSettings &settings);

// Every line followed by CR LF, as single-byte ASCII.
QByteArray headerBlockBytes(const QStringList &lines);
// Where each whole header block that `head` starts with ends, from 0 (no
// block) on: a log repaired several times begins with several.
QList<qsizetype> headerBlockEnds(const QByteArray &head);
