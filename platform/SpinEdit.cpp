#include "SpinEdit.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QToolButton>

// Placeholder until the field's behaviour lands.
class SpinEdit::Editor : public QLineEdit
{
public:
    using QLineEdit::QLineEdit;
};

SpinEdit::SpinEdit(QWidget *parent)
    : QWidget(parent)
    , m_editor(new Editor(this))
    , m_up(new QToolButton(this))
    , m_down(new QToolButton(this))
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_editor);
    setFocusProxy(m_editor);
}

void SpinEdit::setRange(qint32 minimum, qint32 maximum)
{
    m_minimum = minimum;
    m_maximum = maximum;
}
qint32 SpinEdit::minimum() const { return m_minimum; }
qint32 SpinEdit::maximum() const { return m_maximum; }
qint32 SpinEdit::value() const
{
    bool ok = false;
    const int v = m_editor->text().toInt(&ok);
    return ok ? v : m_minimum;
}
void SpinEdit::setValue(qint32 value) { m_editor->setText(QString::number(std::clamp(value, m_minimum, m_maximum))); }
QString SpinEdit::text() const { return m_editor->text(); }
void SpinEdit::setText(const QString &text) { m_editor->setText(text); }
QLineEdit *SpinEdit::editor() const { return m_editor; }
QToolButton *SpinEdit::upButton() const { return m_up; }
QToolButton *SpinEdit::downButton() const { return m_down; }
void SpinEdit::stepBy(int steps) { setValue(value() + steps); }
