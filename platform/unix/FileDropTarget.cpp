#include "FileDropTarget.h"

#include "DropHandle.h"

#include <QDropEvent>
#include <QMimeData>
#include <QWidget>

FileDropTarget::FileDropTarget(QWidget *window, Handler onDropFiles)
    : QObject(window)
    , m_window(window)
    , m_onDropFiles(std::move(onDropFiles))
{
    m_window->setAcceptDrops(true);
    m_window->installEventFilter(this);
}

namespace {

// The files are only read where they lie: a source that honours a move would
// otherwise delete the user's log once the drop is done.
void acceptAsCopy(QDropEvent *event)
{
    event->setDropAction(event->possibleActions() & Qt::CopyAction ? Qt::CopyAction : Qt::LinkAction);
    event->accept();
}

// A drag without a single local file (text, a web address) is refused at once.
bool carriesLocalFiles(const QDropEvent *event)
{
    return !localFilePaths(event->mimeData()->urls()).isEmpty();
}

} // namespace

bool FileDropTarget::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_window)
        return false;
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        auto *drag = static_cast<QDropEvent *>(event);
        if (carriesLocalFiles(drag))
            acceptAsCopy(drag);
        else
            drag->ignore();
        return true;
    }
    case QEvent::Drop: {
        auto *drop = static_cast<QDropEvent *>(event);
        if (!carriesLocalFiles(drop)) {
            drop->ignore();
            return true;
        }
        auto files = DropHandle::fromMimeData(*drop->mimeData());
        acceptAsCopy(drop);
        QMetaObject::invokeMethod(
            this, [this, files]() mutable { m_onDropFiles(files); }, Qt::QueuedConnection);
        return true;
    }
    default:
        return false;
    }
}
