/*
 * Turns a drop's URLs into local paths, held by a handle until its release empties it; the zeved
 * functions forward to that handle.
 */
#include "DropHandle.h"

#include "DropUrls.h"
#include "FileNameBytes.h"

#include <QMimeData>
#include <QUrl>

#include <utility>

using namespace Qt::StringLiterals;

DropHandle::DropHandle(QStringList paths)
    : m_paths(std::move(paths))
{
}

QStringList localFilePaths(const QList<QUrl> &urls)
{
    QStringList paths;
    // Taken by value: reachesFileFromHere gets a non-const reference and may rewrite the address.
    for (QUrl url : urls) {
        if (!url.isLocalFile() || !reachesFileFromHere(url))
            continue;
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
    // The exchange empties m_giveBack before the call, so a repeated release hands nothing back
    // twice.
    if (const std::function<void()> giveBack = std::exchange(m_giveBack, {}))
        giveBack();
}

qsizetype zeved::DragQueryFileCount(const DropHandle &drop)
{
    return drop.count();
}

QString zeved::DragQueryFile(const DropHandle &drop, qsizetype index)
{
    // An index out of range, as each is after release, gives an empty string.
    return drop.path(index);
}

void zeved::DragFinish(DropHandle &drop)
{
    drop.release();
}
