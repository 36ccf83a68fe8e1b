#include "FileNameBytes.h"

#include <QDir>
#include <QFile>
#include <QUrl>

namespace FileNameBytes {

// Names are UTF-16 code units here, which need not pair up: Windows takes a
// lone surrogate in a name as any other unit. UTF-8 keeps every name that is
// valid UTF-16, where the ANSI code page (QFile::encodeName) would turn what
// it lacks into '?'; a lone surrogate is written as UTF-8 would write its
// value (three bytes, ED A0..BF xx), which valid UTF-8 never holds, so that
// every name comes back unit for unit and valid names read as plain UTF-8.
namespace {

bool isLoneSurrogateAt(const QByteArray &bytes, qsizetype i)
{
    return i + 2 < bytes.size() && quint8(bytes[i]) == 0xED && (quint8(bytes[i + 1]) & 0xE0) == 0xA0
        && (quint8(bytes[i + 2]) & 0xC0) == 0x80;
}

} // namespace

QString decode(const QByteArray &bytes)
{
    QString path;
    qsizetype run = 0;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (!isLoneSurrogateAt(bytes, i))
            continue;
        path += QString::fromUtf8(bytes.mid(run, i - run));
        path += QChar(char16_t(0xD000 | ((quint8(bytes[i + 1]) & 0x3F) << 6) | (quint8(bytes[i + 2]) & 0x3F)));
        i += 2;
        run = i + 1;
    }
    return path + QString::fromUtf8(bytes.mid(run));
}

QByteArray encode(const QString &path)
{
    QByteArray bytes;
    qsizetype run = 0;
    for (qsizetype i = 0; i < path.size(); ++i) {
        const char16_t unit = path[i].unicode();
        if (QChar::isHighSurrogate(unit) && i + 1 < path.size() && path[i + 1].isLowSurrogate()) {
            ++i;
            continue;
        }
        if (!QChar::isSurrogate(unit))
            continue;
        bytes += QStringView(path).mid(run, i - run).toUtf8();
        bytes += char(0xE0 | (unit >> 12));
        bytes += char(0x80 | ((unit >> 6) & 0x3F));
        bytes += char(0x80 | (unit & 0x3F));
        run = i + 1;
    }
    return bytes + QStringView(path).mid(run).toUtf8();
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
