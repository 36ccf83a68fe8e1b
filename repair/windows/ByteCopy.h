#pragma once

#include <QtGlobal>

#include <functional>

#include <windows.h>

// Copies the bytes of `from`, from fromOffset to wherever the file ends when
// the copy gets there, to `to` at toOffset, through one buffer of a fixed
// size. Reports the bytes copied so far, and calls `beforeEachWrite` just
// before each write to `to`. Returns the number copied. Throws RepairError: a
// read error where `from` fails, a write error where `to` does (a full disk
// included).
qint64 copyToEnd(HANDLE from, qint64 fromOffset, HANDLE to, qint64 toOffset,
                 const std::function<void(qint64 copied)> &copiedSoFar = {},
                 const std::function<void()> &beforeEachWrite = {});
