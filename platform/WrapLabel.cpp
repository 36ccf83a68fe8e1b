/*
 * Draws a label's text wrapped to its box, and when the text is too long for the box, cuts it so
 * that its end stays visible. The raw text first loses its "&" marks, whose positions are kept as
 * underlines, and is then split into placed lines. Painting and the tool tip compute those lines
 * afresh from the same text, font and size, so the tip appears exactly when the drawn text is
 * incomplete. Screen readers get the unmarked text through an accessibility factory, installed
 * with the first label.
 */
#include "WrapLabel.h"

#include <QAccessibleWidget>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>
#include <QToolTip>

#include <algorithm>

namespace {

// A font sized in points reports a pixel size of -1, so its measured height is the step.
qreal lineStep(const QFont &font, const QFontMetricsF &metrics)
{
    // A stand-in face may be a pixel taller than the designed one; keeping the
    // designed pitch lets the designed number of lines fit the label's box.
    return font.pixelSize() > 0 ? std::min(metrics.height(), qreal(font.pixelSize())) : metrics.height();
}

// Assistive technology reads what the label shows, not its "&" marks.
class WrapLabelAccessible : public QAccessibleWidget
{
public:
    explicit WrapLabelAccessible(WrapLabel *label)
        : QAccessibleWidget(label, QAccessible::StaticText)
    {
    }

    QString text(QAccessible::Text type) const override
    {
        // A name set with setAccessibleName wins over the shown text.
        if (type == QAccessible::Name && widget()->accessibleName().isEmpty())
            return WrapLabel::shownText(static_cast<const QLabel *>(widget())->text()).text;
        return QAccessibleWidget::text(type);
    }
};

QAccessibleInterface *wrapLabelInterface(const QString &className, QObject *object)
{
    auto *label = qobject_cast<WrapLabel *>(object);
    // Qt asks the factories once per class name, from the most derived class upwards. Matching the
    // exact name leaves a subclass free to be served by an interface of its own first.
    if (label && className == QLatin1StringView(WrapLabel::staticMetaObject.className()))
        return new WrapLabelAccessible(label);
    return nullptr;
}

} // namespace

WrapLabel::WrapLabel(const QString &text, QWidget *parent)
    : QLabel(text, parent)
{
    static const bool installed = [] {
        QAccessible::installFactory(wrapLabelInterface);
        return true;
    }();
    Q_UNUSED(installed);
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

// "&Open && close" gives "Open & close" with position 0 underlined: a single "&" marks the
// character after it, a double one stands for itself. Positions count in the resulting text, not
// in the raw one.
WrapLabel::Shown WrapLabel::shownText(const QString &text)
{
    Shown shown;
    shown.text.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) != u'&') {
            shown.text += text.at(i);
            continue;
        }
        // A lone "&" at the very end marks nothing and is dropped.
        if (++i == text.size())
            break;
        if (text.at(i) != u'&')
            shown.underlined.append(shown.text.size());
        shown.text += text.at(i);
    }
    return shown;
}

QList<WrapLabel::Line> WrapLabel::layoutLines(const QString &text, const QFont &font, QSizeF size)
{
    const Shown shown = shownText(text);
    const QFontMetricsF metrics(font);
    const qreal step = lineStep(font, metrics);
    // The underlined characters among `length` from `start`, counted from `start`.
    const auto underlinedIn = [&](qsizetype start, qsizetype length) {
        QList<qsizetype> positions;
        for (const qsizetype at : shown.underlined) {
            if (at >= start && at < start + length)
                positions.append(at - start);
        }
        return positions;
    };

    QTextOption option(Qt::AlignLeft | Qt::AlignTop);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    QTextLayout layout(shown.text, font);
    layout.setTextOption(option);
    layout.beginLayout();
    QList<Line> lines;
    qsizetype lastStart = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(size.width());
        const qreal y = lines.size() * step;
        // The first line is kept however low the box is. With a height of 13, a step of 12 and a
        // box of 37, the third line ends at 24 + 13 = 37 and fits; the fourth would end at 49.
        if (y + metrics.height() > size.height() + 0.5 && !lines.isEmpty()) {
            // The rest does not fit: the last whole line shows its end instead.
            Line &last = lines.last();
            last.text = metrics.elidedText(shown.text.mid(lastStart), Qt::ElideLeft, size.width());
            // What stays is the text's end, after the "…".
            const qsizetype kept = last.text.startsWith(QChar(0x2026)) ? last.text.size() - 1 : last.text.size();
            // Positions are found in the whole text, then moved past the "…". With 40 characters
            // and 9 kept, the end starts at 31, so an underline at 33 becomes 2, then 3.
            last.underlined = underlinedIn(shown.text.size() - kept, kept);
            for (qsizetype &at : last.underlined)
                at += last.text.size() - kept;
            break;
        }
        lines.append({shown.text.mid(line.textStart(), line.textLength()), y,
                      underlinedIn(line.textStart(), line.textLength())});
        lastStart = line.textStart();
    }
    layout.endLayout();
    return lines;
}

bool WrapLabel::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        const auto lines = layoutLines(text(), font(), contentsRect().size());
        QString drawn;
        for (const Line &line : lines)
            drawn += line.text;
        // Lines keep their trailing blanks, so joined they equal the whole text unless something
        // was cut.
        const QString whole = shownText(text()).text;
        if (drawn != whole) {
            QToolTip::showText(static_cast<QHelpEvent *>(event)->globalPos(), whole.toHtmlEscaped(), this);
            return true;
        }
    }
    return QLabel::event(event);
}

void WrapLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    const QRectF area = contentsRect();
    // The style decides, as for every label: on Windows the underlines may
    // wait until Alt is pressed.
    const bool underline = style()->styleHint(QStyle::SH_UnderlineShortcut, nullptr, this);
    for (const Line &line : layoutLines(text(), font(), area.size())) {
        QTextLayout layout(line.text, font());
        QList<QTextLayout::FormatRange> formats;
        if (underline) {
            for (const qsizetype at : line.underlined) {
                QTextLayout::FormatRange range;
                range.start = int(at);
                range.length = 1;
                range.format.setFontUnderline(true);
                formats.append(range);
            }
        }
        layout.setFormats(formats);
        layout.beginLayout();
        // One line, already measured to fit.
        QTextLine drawn = layout.createLine();
        // Filling by character count, not width, keeps rounding from wrapping the line a second
        // time.
        drawn.setNumColumns(int(line.text.size()));
        layout.endLayout();
        layout.draw(&painter, QPointF(area.left(), area.top() + line.y));
    }
}
