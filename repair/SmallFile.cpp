#include "SmallFile.h"

#include <optional>

QByteArray readSmallFile(BackupFiles::Native file)
{
    // Far more than any path and block need.
    constexpr qint64 Limit = 1 << 20;
    const std::optional<BackupFiles::Identity> identity = BackupFiles::identify(file);
    if (!identity || !identity->regular || identity->size > Limit)
        return {};
    // One byte more, so that a file that grew meanwhile shows.
    QByteArray text(identity->size + 1, Qt::Uninitialized);
    const qint64 got = BackupFiles::readAt(file, text.data(), text.size(), 0);
    if (got < 0 || got > identity->size)
        return {};
    text.truncate(got);
    return text;
}

QByteArray readSmallFile(const QString &path)
{
    const BackupFiles::File file = BackupFiles::openToRead(path);
    return file.isOpen() ? readSmallFile(file.get()) : QByteArray();
}
