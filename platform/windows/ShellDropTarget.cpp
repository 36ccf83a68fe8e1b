#include "DragAcceptFiles.h"

#include "DropHandle.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QScopeGuard>
#include <QWidget>

#include <ole2.h>
#include <windows.h>
#include <shellapi.h>

namespace {

// WM_COPYGLOBALDATA: the shell sends a dropped file list with it across
// integrity levels; windows.h does not name it.
constexpr UINT CopyGlobalData = 0x0049;

// Files dropped from Explorer arrive as WM_DROPFILES on a window registered
// with DragAcceptFiles, and only on a window that is no OLE drop target: the
// shell hands a drop to a window's registered IDropTarget instead where it has
// one. Qt registers such a target on every top-level window it makes, so it is
// revoked from this window each time Qt may have made or re-registered it.
class ShellDropTarget : public QObject, public QAbstractNativeEventFilter
{
public:
    ShellDropTarget(QWidget *window, zeved::DropFilesHandler onDropFiles)
        : QObject(window)
        , m_window(window)
        , m_onDropFiles(std::move(onDropFiles))
    {
        takeDropsFromTheShell();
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
        // Qt passes no result for a posted message, which is how the shell sends this one.
        if (result)
            *result = 0;
        DropHandle drop = DropHandle::fromShellDrop(reinterpret_cast<void *>(msg->wParam));
        // The handle goes back to the shell on every path, whatever the
        // handler does or throws.
        const auto releaseAtEnd = qScopeGuard([&drop] {
            if (!drop.isReleased())
                drop.release();
        });
        // A drop that lists no file is no drop of files; one that comes while
        // a box or the progress window is up, or while an earlier drop is
        // still being handled, comes to a window that takes no input then.
        if (drop.count() == 0 || takesNoInput())
            return true;
        m_handling = true;
        const auto handled = qScopeGuard([this] { m_handling = false; });
        m_onDropFiles(drop);
        return true;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != m_window)
            return false;
        switch (event->type()) {
        case QEvent::WinIdChange:
        case QEvent::ParentChange:
        case QEvent::Show:
            takeDropsFromTheShell();
            break;
        default:
            break;
        }
        return false;
    }

private:
    bool takesNoInput() const
    {
        return m_handling || QApplication::activeModalWidget() != nullptr || !m_window->isEnabled();
    }

    void takeDropsFromTheShell()
    {
        const auto hwnd = reinterpret_cast<HWND>(m_window->winId());
        ::DragAcceptFiles(hwnd, TRUE);
        // Not registered is the state wanted: the result says nothing more.
        ::RevokeDragDrop(hwnd);
        // Started as administrator, the window would otherwise refuse the
        // drop messages of an Explorer running as the ordinary user.
        for (const UINT dropMessage : {UINT(WM_DROPFILES), UINT(WM_COPYDATA), CopyGlobalData})
            ::ChangeWindowMessageFilterEx(hwnd, dropMessage, MSGFLT_ALLOW, nullptr);
    }

    QPointer<QWidget> m_window;
    zeved::DropFilesHandler m_onDropFiles;
    bool m_handling = false;
};

} // namespace

void zeved::DragAcceptFiles(QWidget *window, DropFilesHandler onDropFiles)
{
    new ShellDropTarget(window, std::move(onDropFiles));
}
