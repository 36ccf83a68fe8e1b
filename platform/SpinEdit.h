#pragma once

#include <QWidget>

class QLineEdit;
class QToolButton;

// A number field with small up and down arrow buttons at its right.
//
// Its value is its text read as a signed 32-bit decimal; any text that does not
// read so (empty, a lone sign, "1.5", letters, out of 32-bit range) reads as the
// minimum. Reading never brings the value into range: the range is applied by
// the arrows and keys, and when the focus moves to another control of the same
// window. A pasted text is taken up to its first line break.
class SpinEdit : public QWidget
{
    Q_OBJECT

public:
    explicit SpinEdit(QWidget *parent = nullptr);

    // A maximum below the minimum is raised to it, so the range is never empty.
    void setRange(qint32 minimum, qint32 maximum);
    qint32 minimum() const;
    qint32 maximum() const;

    // The text as read; see the class comment.
    qint32 value() const;
    // Writes the value, brought into range, as the field's text.
    void setValue(qint32 value);

    QString text() const;
    void setText(const QString &text);

    QLineEdit *editor() const;
    QToolButton *upButton() const;
    QToolButton *downButton() const;

    // Adds steps to the value as read, brings the result into range and writes it.
    void stepBy(int steps);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    // A typed character was refused; the owner plays the default beep for it.
    void inputRefused();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    class Editor;

    qint32 bounded(qint64 value) const;
    void stepFromArrow(int steps);
    // Called when the focus has left the field for another control of its window.
    void bringReadableValueIntoRange();

    Editor *m_editor;
    QToolButton *m_up;
    QToolButton *m_down;
    qint32 m_minimum = 0;
    qint32 m_maximum = 100;
};
