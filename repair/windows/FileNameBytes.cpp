#include "FileNameBytes.h"

#include <QDir>
#include <QFile>
#include <QUrl>

namespace FileNameBytes {

QString decode(const QByteArray &bytes)
{
    return QFile::decodeName(bytes);
}

QByteArray encode(const QString &path)
{
    return QFile::encodeName(path);
}

QString currentFolder()
{
    return QDir::currentPath();
}

QString fromUrl(const QUrl &url)
{
    return url.isLocalFile() ? url.toLocalFile() : QString();
}

bool isFaithful(const QString &)
{
    return true;
}

// Windows users read paths with backslashes, however Qt or a dialog wrote them.
QString display(const QString &path)
{
    return QDir::toNativeSeparators(path);
}


} // namespace FileNameBytes
