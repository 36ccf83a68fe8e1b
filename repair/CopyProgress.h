#pragma once

#include <QtGlobal>

#include <algorithm>
#include <functional>

// Called while a log is copied: bytes written so far and the total to write.
// Called with WaitingForTurn as the total while the repair waits for another
// instance of the program that repairs the same log.
using CopyProgress = std::function<void(qint64 done, qint64 total)>;

constexpr qint64 WaitingForTurn = -1;

// One copy of several that make up a rewrite, reported as part of the whole:
// its bytes count from `offset`, towards `expected` in all, or more where the
// log grew meanwhile. Empty where nothing is reported.
inline std::function<void(qint64 copied)> progressFrom(qint64 offset, qint64 expected, const CopyProgress &progress)
{
    if (!progress)
        return {};
    return [=](qint64 copied) { progress(offset + copied, std::max(offset + copied, expected)); };
}
