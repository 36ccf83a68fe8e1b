/*
 * Lays out, draws and explains a label's text in place of QLabel's own painting. layoutLines()
 * breaks the text into lines and shortens the last one that fits; paintEvent() draws the result,
 * and event() runs the same layout to learn whether the tooltip must show the full text. Both have
 * to pass the same font and contents size, or the tooltip would disagree with what is drawn.
 */
#include "WrapLabel.h"

#include <QFontMetricsF>
#include <QHelpEvent>
#include <QPainter>
#include <QTextLayout>
#include <QToolTip>

namespace {

// A font sized in points reports a pixel size of -1 and so takes its full height.
qreal lineStep(const QFont &font, const QFontMetricsF &metrics)
{
    // A stand-in face may be a pixel taller than the designed one; keeping the
    // designed pitch lets the designed number of lines fit the label's box.
    return font.pixelSize() > 0 ? std::min(metrics.height(), qreal(font.pixelSize())) : metrics.height();
}

} // namespace

WrapLabel::WrapLabel(const QString &text, QWidget *parent)
    : QLabel(text, parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

QList<WrapLabel::Line> WrapLabel::layoutLines(const QString &text, const QFont &font, QSizeF size)
{
    const QFontMetricsF metrics(font);
    const qreal step = lineStep(font, metrics);

    QTextOption option(Qt::AlignLeft | Qt::AlignTop);
    // Breaks between words where it can, and inside a word only when that word alone overfills the
    // line.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    QTextLayout layout(text, font);
    layout.setTextOption(option);
    layout.beginLayout();
    QList<Line> lines;
    qsizetype lastStart = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width decides where this line ends, so it must be set before its range is read or
        // the next line is created.
        line.setLineWidth(size.width());
        const qreal y = lines.size() * step;
        // With a step of 12, a font height of 14 and a box 38 high, the third line ends at 24 + 14
        // = 38 and stays; a fourth would end at 50. The first line is kept even in a box too low
        // for it.
        if (y + metrics.height() > size.height() + 0.5 && !lines.isEmpty()) {
            // The rest does not fit: the last whole line shows its end instead.
            Line &last = lines.last();
            // Takes everything from the start of the last line, not just that line, so that the
            // text's real end is what remains.
            last.text = metrics.elidedText(text.mid(lastStart), Qt::ElideLeft, size.width());
            break;
        }
        lines.append({text.mid(line.textStart(), line.textLength()), y});
        lastStart = line.textStart();
    }
    layout.endLayout();
    return lines;
}

bool WrapLabel::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        const auto lines = layoutLines(text(), font(), contentsRect().size());
        QString shown;
        for (const Line &line : lines)
            shown += line.text;
        // Unshortened lines join up to exactly the full text, so a difference means that something
        // was cut.
        if (shown != text()) {
            QToolTip::showText(static_cast<QHelpEvent *>(event)->globalPos(), text(), this);
            return true;
        }
    }
    return QLabel::event(event);
}

void WrapLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.setFont(font());
    const QRectF area = contentsRect();
    const QFontMetricsF metrics(font());
    // drawText() places the baseline, hence the ascent added to the line's top.
    for (const Line &line : layoutLines(text(), font(), area.size()))
        painter.drawText(QPointF(area.left(), area.top() + line.y + metrics.ascent()), line.text);
}
