/*
 * Accepts a URL whose host is empty, localhost or this machine's name, and clears that host, which
 * toLocalFile() would otherwise put before the path.
 */
#include "DropUrls.h"

#include <QSysInfo>
#include <QUrl>

using namespace Qt::StringLiterals;

bool reachesFileFromHere(QUrl &url)
{
    const QString host = url.host();
    if (!host.isEmpty() && host.compare(u"localhost"_s, Qt::CaseInsensitive) != 0
        && host.compare(QSysInfo::machineHostName(), Qt::CaseInsensitive) != 0) {
        return false;
    }
    url.setHost(QString());
    return true;
}
