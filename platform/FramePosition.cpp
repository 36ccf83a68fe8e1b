#include "FramePosition.h"

#include <QEvent>
#include <QWidget>
#include <QWindow>

namespace {

class FramePlacer : public QObject
{
public:
    FramePlacer(QWidget *window, QPoint position)
        : QObject(window)
        , m_position(position)
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Show arrives when the native window exists, before it is mapped. The
        // native window is given the widget's size first: showing it with
        // another size would set its geometry anew, and the position with it
        // would again be that of the client area.
        if (event->type() == QEvent::Show) {
            auto *widget = static_cast<QWidget *>(watched);
            if (QWindow *native = widget->windowHandle()) {
                native->resize(widget->size());
                native->setFramePosition(m_position);
            }
            deleteLater();
        }
        return false;
    }

private:
    QPoint m_position;
};

} // namespace

void setFramePosition(QWidget *window, QPoint position)
{
    // Where the window has no frame this is already the whole answer; it also
    // gives the widget its position before the native window exists.
    window->move(position);
    new FramePlacer(window, position);
}
