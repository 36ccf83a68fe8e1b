#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// Called while a log is copied: bytes written so far and the total to write.
using CopyProgress = std::function<void(qint64 done, qint64 total)>;

// Rewrites the file at path as block followed by its old bytes.
//
// The new content goes to a temporary file beside the log, is flushed to disk
// and then renamed over the log, so the log holds either its old bytes or all
// of its new bytes at every moment. The old bytes are streamed, so memory use
// does not depend on the log's size. Where the log's folder takes no new file
// but the log itself is writable, the log is rewritten in place instead.
//
// A symbolic link keeps pointing where it did, and the target is rewritten; the
// log keeps its permission bits. Throws RepairError with the user's text.
void prependToFile(const QString &path, const QByteArray &block, const CopyProgress &progress = {});
