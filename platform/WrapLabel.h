#pragma once

#include <QLabel>
#include <QList>

// The file-name label. Its text is shown as window labels show theirs: an "&"
// underlines the character after it and "&&" shows one "&". It takes no
// keyboard shortcut from that character: the label has no buddy to pass the
// focus to, so the key goes on to the window as it would without the "&".
// Its text wraps anywhere a line runs full, so a long path without blanks
// stays readable. Lines are set as far apart as the font's pixel size, as in
// the designed face, and only whole lines are drawn. Text that does not fit
// ends in the last line with "…" followed by its end, where a path keeps its
// file name; the tooltip then shows all of it.
class WrapLabel : public QLabel
{
    Q_OBJECT

public:
    explicit WrapLabel(const QString &text, QWidget *parent = nullptr);

    struct Shown
    {
        QString text;
        // Positions in `text` of the characters an "&" underlines.
        QList<qsizetype> underlined;

        friend bool operator==(const Shown &, const Shown &) = default;
    };
    // What a label text shows: every "&" taken out, the characters after
    // single ones underlined; a last lone "&" shows nothing.
    static Shown shownText(const QString &text);

    struct Line
    {
        QString text;
        qreal y;
        QList<qsizetype> underlined;
    };
    // The lines drawn for the label text `text` in a box of `size`.
    static QList<Line> layoutLines(const QString &text, const QFont &font, QSizeF size);

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
};
