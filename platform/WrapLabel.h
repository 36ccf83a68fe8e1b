#pragma once

#include <QLabel>
#include <QStringList>

// A label that shows its text exactly as it is, "&" included, and wraps it
// anywhere a line runs full, so a long path without blanks stays readable.
// Lines are set as far apart as the font's pixel size, as in the designed face,
// and only whole lines are drawn. Text that does not fit ends in the last line
// with "…" followed by its end, where a path keeps its file name; the tooltip
// then shows all of it.
class WrapLabel : public QLabel
{
    Q_OBJECT

public:
    explicit WrapLabel(const QString &text, QWidget *parent = nullptr);

    struct Line
    {
        QString text;
        qreal y;
    };
    // The lines drawn for `text` in a box of `size`.
    static QList<Line> layoutLines(const QString &text, const QFont &font, QSizeF size);

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
};
