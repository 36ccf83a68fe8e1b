#include "DropHandle.h"

#include "FileNameBytes.h"

#include <QMimeData>
#include <QSysInfo>
#include <QUrl>

#include <utility>

using namespace Qt::StringLiterals;

DropHandle::DropHandle(QStringList paths)
    : m_paths(std::move(paths))
{
}

namespace {

#ifndef Q_OS_WIN
bool namesThisMachine(const QString &host)
{
    return host.compare(u"localhost"_s, Qt::CaseInsensitive) == 0
        || host.compare(QSysInfo::machineHostName(), Qt::CaseInsensitive) == 0;
}
#endif

} // namespace

QStringList localFilePaths(const QList<QUrl> &urls)
{
    QStringList paths;
    for (QUrl url : urls) {
        if (!url.isLocalFile())
            continue;
#ifndef Q_OS_WIN
        // A file on another host is no file here, and its path would read as
        // one of this machine's ("//host/a" is "/host/a").
        if (!url.host().isEmpty() && !namesThisMachine(url.host()))
            continue;
        url.setHost(QString());
#endif
        // The name's exact bytes, even where they are not UTF-8.
        QString path = FileNameBytes::fromUrl(url);
        // Some file managers send a folder as "file:///.../dir.tmp/".
        while (path.size() > 1 && path.endsWith(u'/') && !path.endsWith(u":/"_s))
            path.chop(1);
        paths.append(path);
    }
    return paths;
}

DropHandle DropHandle::fromMimeData(const QMimeData &data)
{
    return DropHandle(localFilePaths(data.urls()));
}

void DropHandle::release()
{
    m_paths.clear();
    m_released = true;
#ifdef Q_OS_WIN
    if (void *shellDrop = std::exchange(m_shellDrop, nullptr))
        finishShellDrop(shellDrop);
#endif
}

qsizetype zeved::DragQueryFileCount(const DropHandle &drop)
{
    return drop.count();
}

QString zeved::DragQueryFile(const DropHandle &drop, qsizetype index)
{
    return drop.path(index);
}

void zeved::DragFinish(DropHandle &drop)
{
    drop.release();
}
