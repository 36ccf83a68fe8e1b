/*
 * Compares two file ranges in pieces of at most 1 MiB, stopping at the first difference or short
 * read.
 */
#include "SameBytes.h"

#include <QByteArray>

#include <algorithm>
#include <cstring>

bool sameBytes(BackupFiles::Native a, qint64 aOffset, BackupFiles::Native b, qint64 bOffset, qint64 length)
{
    constexpr qint64 Piece = 1 << 20;
    QByteArray fromA(std::min(Piece, length), Qt::Uninitialized);
    QByteArray fromB(fromA.size(), Qt::Uninitialized);
    for (qint64 done = 0; done < length; done += Piece) {
        // The last piece may be shorter: a length of 2,500,000 is read as 1,048,576, 1,048,576 and
        // 402,848 bytes.
        const qint64 size = std::min(Piece, length - done);
        if (BackupFiles::readAt(a, fromA.data(), size, aOffset + done) != size
            || BackupFiles::readAt(b, fromB.data(), size, bOffset + done) != size
            || std::memcmp(fromA.constData(), fromB.constData(), size_t(size)) != 0) {
            return false;
        }
    }
    return true;
}
