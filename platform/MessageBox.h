#pragma once

#include <QMessageBox>

// A message box centred on the screen, whose text wraps at half the screen's
// width. A word too long for a line, such as a long file name without blanks,
// is broken wherever the line runs full, so the whole text is always shown.
// The text is the one given on construction.
class MessageBox : public QMessageBox
{
    Q_OBJECT

public:
    MessageBox(Icon icon, const QString &title, const QString &text, StandardButtons buttons);

protected:
    bool event(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void fitToText();
};
