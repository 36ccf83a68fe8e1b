#include "ShowMainWindow.h"

#include "DropHandle.h"
#include "TForm1.h"

#include <QEvent>
#include <QPointer>
#include <QTimer>

namespace {

// Runs its task once, at the first turn of the event loop after the window
// was painted: the paint event of the window itself comes first in the
// frame, whose painting and flush the current turn finishes. A window that is
// not painted (started minimized) has it run after a second all the same.
class AfterFirstFrame : public QObject
{
public:
    AfterFirstFrame(QWidget &window, std::function<void()> task)
        : QObject(&window)
        , m_window(&window)
        , m_task(std::move(task))
    {
        window.installEventFilter(this);
        QTimer::singleShot(NotPaintedWait, this, [this] { runSoon(); });
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_window && event->type() == QEvent::Paint)
            runSoon();
        return false;
    }

private:
    static constexpr int NotPaintedWait = 1000;

    void runSoon()
    {
        if (m_queued)
            return;
        m_queued = true;
        if (m_window)
            m_window->removeEventFilter(this);
        QMetaObject::invokeMethod(
            this,
            [this] {
                const std::function<void()> task = std::move(m_task);
                deleteLater();
                task();
            },
            Qt::QueuedConnection);
    }

    QPointer<QWidget> m_window;
    std::function<void()> m_task;
    bool m_queued = false;
};

} // namespace

void showMainWindow(TForm1 &form, const QStringList &files, std::function<void()> whenShown)
{
    new AfterFirstFrame(form, [&form, files, whenShown = std::move(whenShown)] {
        if (whenShown)
            whenShown();
        if (!files.isEmpty()) {
            DropHandle drop(files);
            form.dropFiles(drop);
        }
    });
    form.show();
}
