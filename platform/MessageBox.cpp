#include "MessageBox.h"

#include "FramePosition.h"

#include <QGuiApplication>
#include <QLayout>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QTextLayout>
#include <QWindow>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

// The frame `window` will have. An X window manager frames a window only once
// it is shown; until then the frame of a window already shown, drawn by the
// same window manager, is the best guess.
QMargins expectedFrameMargins(const QWindow *window)
{
    if (!window->frameMargins().isNull())
        return window->frameMargins();
    const QList<QWindow *> windows = QGuiApplication::topLevelWindows();
    for (const QWindow *shown : windows) {
        if (shown->isVisible() && !shown->frameMargins().isNull())
            return shown->frameMargins();
    }
    return {};
}

// The box's text. QMessageBox's own label breaks lines only between words and
// cuts off a word longer than a line; this one breaks such a word too.
class MessageText : public QLabel
{
public:
    explicit MessageText(const QString &text)
        : QLabel(text)
    {
        setObjectName(u"messageText"_s);
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
    }

    QSize sizeHint() const override
    {
        const int width = std::min(widestLine(), wrapWidth());
        return {width, heightForWidth(width)};
    }

    QSize minimumSizeHint() const override { return sizeHint(); }

    bool hasHeightForWidth() const override { return true; }

    int heightForWidth(int width) const override
    {
        const QMargins margins = contentsMargins();
        qreal height = 0;
        layOut(width - margins.left() - margins.right(), [&](const QTextLine &line) {
            height = line.y() + line.height();
        });
        return qCeil(height) + margins.top() + margins.bottom();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        const QRect area = contentsRect();
        // Vertically centred, as the box centres its text beside a taller icon.
        const int used = heightForWidth(width()) - contentsMargins().top() - contentsMargins().bottom();
        const QPointF origin(area.left(), area.top() + std::max(0, (area.height() - used) / 2));
        layOut(area.width(), [&](const QTextLine &line) { line.draw(&painter, origin); });
    }

private:
    // Half the width of the screen the box is on.
    int wrapWidth() const
    {
        const QScreen *on = screen();
        return on ? on->availableGeometry().width() / 2 : QWIDGETSIZE_MAX;
    }

    int widestLine() const
    {
        int widest = 0;
        const QStringList lines = text().split(u'\n');
        for (const QString &line : lines)
            widest = std::max(widest, qCeil(QFontMetricsF(font()).horizontalAdvance(line)));
        return widest;
    }

    QString laidOutText() const { return QString(text()).replace(u'\n', QChar::LineSeparator); }

    template<typename Visit>
    void layOut(int width, Visit visit) const
    {
        QTextLayout layout(laidOutText(), font());
        QTextOption option(Qt::AlignLeft);
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        qreal y = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            line.setPosition(QPointF(0, y));
            y += line.height();
        }
        layout.endLayout();
        for (int i = 0; i < layout.lineCount(); ++i)
            visit(layout.lineAt(i));
    }
};

} // namespace

MessageBox::MessageBox(Icon icon, const QString &title, const QString &text, StandardButtons buttons)
    : QMessageBox(icon, title, text, buttons)
{
    setTextFormat(Qt::PlainText);
    // A title bar with the system menu and the close button only: a box is
    // neither maximized nor minimized. Without CustomizeWindowHint the window
    // system adds its default buttons.
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint
                   | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    // The box's own label keeps the text, for text() and for copying the box
    // with Ctrl+C, but is not shown.
    if (auto *own = findChild<QLabel *>(u"qt_msgbox_label"_s)) {
        delete layout()->replaceWidget(own, new MessageText(text));
        own->hide();
    }
}

bool MessageBox::event(QEvent *event)
{
    // QMessageBox sizes itself anew on a layout request, to limits of its own.
    const bool handled = QMessageBox::event(event);
    if (event->type() == QEvent::LayoutRequest && isVisible())
        fitToText();
    return handled;
}

void MessageBox::setVisible(bool visible)
{
    // Sized before the native window is made, which takes the widget's size:
    // made at a top-level widget's default 640 x 480, an X server may still
    // report that size once the box is shown. Placed before it is shown, so
    // that the window manager puts the frame there.
    if (visible && !isVisible()) {
        ensurePolished();
        fitToText();
        create();
        if (const QScreen *on = screen()) {
            QRect frame(QPoint(), size().grownBy(expectedFrameMargins(windowHandle())));
            frame.moveCenter(on->availableGeometry().center());
            setFramePosition(this, frame.topLeft());
        }
    }
    QMessageBox::setVisible(visible);
}

void MessageBox::showEvent(QShowEvent *event)
{
    QMessageBox::showEvent(event);
    fitToText();
}

void MessageBox::fitToText()
{
    layout()->activate();
    // From the contents alone: the box's current width is whatever the window
    // system last reported, not a size the text asked for.
    const int width = layout()->totalMinimumSize().width();
    setFixedSize(width, layout()->totalHeightForWidth(width));
    QCoreApplication::removePostedEvents(this, QEvent::LayoutRequest);
}
