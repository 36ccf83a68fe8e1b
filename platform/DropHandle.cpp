#include "DropHandle.h"

#include <QMimeData>
#include <QUrl>

#include <utility>

DropHandle::DropHandle(QStringList paths)
    : m_paths(std::move(paths))
{
}

DropHandle DropHandle::fromMimeData(const QMimeData &data)
{
    QStringList paths;
    for (const QUrl &url : data.urls())
        paths.append(url.isLocalFile() ? url.toLocalFile() : QString());
    return DropHandle(std::move(paths));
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
