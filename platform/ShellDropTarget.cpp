#include "FileDropTarget.h"

#include "DropHandle.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QWidget>

#include <windows.h>
#include <shellapi.h>

namespace {

// Files dropped from Explorer arrive as WM_DROPFILES on a window registered
// with DragAcceptFiles. The window is not an OLE drop target (no
// setAcceptDrops), so a drop reaches it this one way only.
class ShellDropTarget : public QObject, public QAbstractNativeEventFilter
{
public:
    ShellDropTarget(QWidget *window, FileDropTarget::Handler onDropFiles)
        : QObject(window)
        , m_window(window)
        , m_onDropFiles(std::move(onDropFiles))
    {
        registerWindow();
        // A window whose native window is made anew has to register again.
        m_window->installEventFilter(this);
        QCoreApplication::instance()->installNativeEventFilter(this);
    }

    ~ShellDropTarget() override
    {
        if (QCoreApplication *application = QCoreApplication::instance())
            application->removeNativeEventFilter(this);
    }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override
    {
        if (eventType != "windows_generic_MSG" || !m_window)
            return false;
        const auto *msg = static_cast<const MSG *>(message);
        if (msg->message != WM_DROPFILES || msg->hwnd != reinterpret_cast<HWND>(m_window->winId()))
            return false;
        DropHandle drop = DropHandle::fromShellDrop(reinterpret_cast<void *>(msg->wParam));
        // The handler releases the drop on every path; should it ever leave
        // by another way, the handle still goes back to the shell.
        struct ReleaseAtEnd
        {
            DropHandle &drop;
            ~ReleaseAtEnd()
            {
                if (!drop.isReleased())
                    drop.release();
            }
        } releaseAtEnd{drop};
        m_onDropFiles(drop);
        *result = 0;
        return true;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_window && event->type() == QEvent::WinIdChange)
            registerWindow();
        return false;
    }

private:
    void registerWindow() { ::DragAcceptFiles(reinterpret_cast<HWND>(m_window->winId()), TRUE); }

    QPointer<QWidget> m_window;
    FileDropTarget::Handler m_onDropFiles;
};

} // namespace

void DragAcceptFiles(QWidget *window, FileDropTarget::Handler onDropFiles)
{
    new ShellDropTarget(window, std::move(onDropFiles));
}
