#include "AnsweringWork.h"

#include "WorkThread.h"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QScopedValueRollback>
#include <QTimer>

#include <atomic>
#include <exception>
#include <mutex>

namespace {

bool g_running = false;

// Swallows what a user does meanwhile, for every window of the program.
class InputHeldOff final : public QObject
{
public:
    InputHeldOff() { qApp->installEventFilter(this); }
    ~InputHeldOff() override { qApp->removeEventFilter(this); }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::Wheel:
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop:
        case QEvent::ContextMenu:
            return true;
        case QEvent::Close:
            event->ignore();
            return true;
        default:
            return false;
        }
    }
};

} // namespace

void AnsweringWork::run(const std::function<void(const Report &report)> &work, const Report &progress)
{
    // The latest report, shown by this thread a few times a second, whether
    // or not it changed: work that reports nothing (waiting, no end that can
    // be told) is shown too once it has taken long.
    std::mutex reportLock;
    qint64 done = 0;
    qint64 total = 0;
    const Report report = [&](qint64 nowDone, qint64 nowTotal) {
        const std::lock_guard lock(reportLock);
        done = nowDone;
        total = nowTotal;
    };
    // Showing handles events (a modal progress window's repaint), among them
    // this timer's next: not shown again from inside, which would nest
    // without end where the system delivers a timer inside its own handler.
    bool showing = false;
    const auto showReport = [&] {
        if (showing)
            return;
        const QScopedValueRollback<bool> inside(showing, true);
        qint64 shownDone = 0;
        qint64 shownTotal = 0;
        {
            const std::lock_guard lock(reportLock);
            shownDone = done;
            shownTotal = total;
        }
        if (progress)
            progress(shownDone, shownTotal);
    };

    const InputHeldOff heldOff;
    const bool wasRunning = g_running;
    g_running = true;
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(50);
    QObject::connect(&tick, &QTimer::timeout, &loop, showReport);
    tick.start();
    std::exception_ptr failure;
    std::atomic<bool> ended = false;
    {
        const WorkThread worker([&] {
            try {
                work(report);
            } catch (...) {
                failure = std::current_exception();
            }
            // After `ended`: a quit that arrives before the loop runs is
            // lost, and `ended` then tells that no loop is to run.
            ended = true;
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        });
        // Shown at once, before the first event: a window due now is up then.
        // Showing handles events, the end of quick work among them, which then
        // leaves no loop to run.
        showReport();
        if (!ended)
            loop.exec();
    }
    g_running = wasRunning;
    showReport();
    if (failure)
        std::rethrow_exception(failure);
}

bool AnsweringWork::isRunning()
{
    return g_running;
}
