/*
 * Tells a log by its name alone, reading the path backwards so that the final name's last dot
 * decides.
 */
#include "LogExtensions.h"

#include "PathSeparator.h"

using namespace Qt::StringLiterals;

QString ExtractFileExt(const QString &path)
{
    for (qsizetype i = path.size() - 1; i >= 0; --i) {
        const QChar c = path.at(i);
        if (c == u'.')
            return path.mid(i);
        // Without this stop "a.tmp/log" would give ".tmp/log".
        if (isPathSeparator(c))
            break;
    }
    return {};
}

bool isAcceptedLog(const QString &path)
{
    const QString extension = ExtractFileExt(path);
    return extension == u".nylg"_s || extension == u".tmp"_s;
}
