#pragma once

#include <QByteArray>
#include <QMap>

#include <optional>

// The small notes the repair keeps in the state folder for the next start: a
// first line that names their kind and version, then one line a field,
// key=value, each value percent-encoded so that any bytes (a path's, a
// block's) come back exactly as they were written. Lines added later to a
// note are read like the others.
using RecordFields = QMap<QByteArray, QByteArray>;

// `kind` is the first line, without its line end.
QByteArray recordText(const QByteArray &kind, const RecordFields &fields);
// A field's line, to be added to a note already written.
QByteArray recordLine(const QByteArray &key, const QByteArray &value);
// Empty optional where the text is no note of that kind.
std::optional<RecordFields> parseRecordText(const QByteArray &kind, const QByteArray &text);
