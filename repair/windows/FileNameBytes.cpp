#include "FileNameBytes.h"

#include <QDir>
#include <QFile>
#include <QUrl>

namespace FileNameBytes {

// Names are UTF-16 here: UTF-8 keeps every one of them, where the ANSI code
// page (QFile::encodeName) would turn what it lacks into '?'.
QString decode(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes);
}

QByteArray encode(const QString &path)
{
    return path.toUtf8();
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
