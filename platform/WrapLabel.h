#pragma once

#include <QLabel>

// A label that shows its text exactly as it is, "&" included, and wraps it
// anywhere a line runs full, so a long path without blanks stays readable.
class WrapLabel : public QLabel
{
    Q_OBJECT

public:
    explicit WrapLabel(const QString &text, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};
