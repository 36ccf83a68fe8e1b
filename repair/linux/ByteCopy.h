#pragma once

#include <QtGlobal>

#include <functional>

// Copies the bytes of `from`, from fromOffset to wherever the file ends when
// the copy gets there (a log still being written keeps growing), to `to` at
// toOffset. Reports the bytes copied so far, and calls `beforeEachWrite`
// just before each write to `to` (a look at it that may throw). Returns the
// number copied. Throws RepairError: a read error where `from` fails, a write
// error where `to` does (a full disk included).
qint64 copyToEnd(int from, qint64 fromOffset, int to, qint64 toOffset,
                 const std::function<void(qint64 copied)> &copiedSoFar = {},
                 const std::function<void()> &beforeEachWrite = {});
