/*
 * Copies bytes between two open files in a read-then-write loop, where one running count moves
 * both offsets.
 */
#include "ByteCopy.h"

#include "FileErrors.h"
#include "WindowsFile.h"

#include <memory>

namespace {

constexpr qint64 ChunkSize = 1 << 20;

} // namespace

qint64 copyToEnd(HANDLE from, qint64 fromOffset, HANDLE to, qint64 toOffset,
                 const std::function<void(qint64 copied)> &copiedSoFar, const std::function<void()> &beforeEachWrite)
{
    // On the heap, since one mebibyte would use up a default Windows thread stack.
    const auto buffer = std::make_unique<char[]>(size_t(ChunkSize));
    qint64 copied = 0;
    for (;;) {
        const qint64 got = WindowsFile::readUpTo(from, buffer.get(), ChunkSize, fromOffset + copied);
        if (got < 0)
            throw FileErrors::readError();
        if (got == 0)
            return copied;
        if (beforeEachWrite)
            beforeEachWrite();
        if (!WindowsFile::writeAllAt(to, buffer.get(), got, toOffset + copied))
            throw FileErrors::writeError();
        // Advanced only after the write succeeds, so the count reported never includes bytes that
        // failed to be written.
        copied += got;
        if (copiedSoFar)
            copiedSoFar(copied);
    }
}
