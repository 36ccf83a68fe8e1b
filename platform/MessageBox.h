#pragma once

#include <QMessageBox>

// A message box sized to its text and centred on the screen, frame included,
// the same every time it is shown. Its text wraps at half the screen's width;
// a word too long for a line, such as a long file name without blanks, is
// broken wherever the line runs full, so the whole text is always shown. The
// text is the one given on construction. Its title bar offers the close button
// only.
class MessageBox : public QMessageBox
{
    Q_OBJECT

public:
    MessageBox(Icon icon, const QString &title, const QString &text, StandardButtons buttons);

    void setVisible(bool visible) override;

protected:
    bool event(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void fitToText();
};
