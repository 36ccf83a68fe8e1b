#include "DropHandle.h"

#include "FileNameBytes.h"

#include <QMimeData>
#include <QUrl>

DropHandle::DropHandle(QStringList paths)
    : m_paths(std::move(paths))
{
}

DropHandle DropHandle::fromMimeData(const QMimeData &data)
{
    QStringList paths;
    for (const QUrl &url : data.urls())
        paths.append(FileNameBytes::fromUrl(url));
    return DropHandle(std::move(paths));
}

void DropHandle::release()
{
    m_paths.clear();
    m_released = true;
}

qsizetype DragQueryFileCount(const DropHandle &drop)
{
    return drop.count();
}

QString DragQueryFile(const DropHandle &drop, qsizetype index)
{
    return drop.path(index);
}

void DragFinish(DropHandle &drop)
{
    drop.release();
}
