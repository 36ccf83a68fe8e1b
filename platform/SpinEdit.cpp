#include "SpinEdit.h"

#include "SpinEditAccessible.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QToolButton>

#include <algorithm>
#include <limits>
#include <optional>

namespace {

// Wide enough for an arrow that can still be hit at the window's 21-pixel field height.
constexpr int ArrowWidth = 16;

// The usual delays of a held spin arrow: a pause before repeating, so a single
// click steps exactly once, then a steady pace.
constexpr int RepeatDelayMs = 400;
constexpr int RepeatIntervalMs = 100;

// Hexadecimal forms such as "$10", "0x10" or "x10" are deliberately unreadable:
// the fields hold plain counts, the keyboard cannot type "$" or "x" into them,
// and a pasted "0x10" reading as 16 would surprise more than it helps.
// Blanks are skipped only in front, where a paste from a table tends to put
// them; anything after the digits makes the text unreadable.
std::optional<qint32> readDecimal(QStringView text)
{
    qsizetype i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    const qsizetype firstDigit = i;
    // The magnitude of the smallest qint32; stopping past it keeps any number
    // of digits from overflowing while leading zeros still read fine.
    constexpr qint64 largestMagnitude = qint64(std::numeric_limits<qint32>::max()) + 1;
    qint64 magnitude = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        // Only ASCII digits: QChar::isDigit would also take full-width and other
        // scripts' digits, which the field does not read.
        if (c < u'0' || c > u'9')
            return std::nullopt;
        magnitude = magnitude * 10 + (c - u'0');
        if (magnitude > largestMagnitude)
            return std::nullopt;
    }
    if (i == firstDigit)
        return std::nullopt;
    const qint64 value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return static_cast<qint32>(value);
}

// Whether QLineEdit would insert the event's text. Ctrl and Ctrl+Shift chords
// are shortcuts even when the event carries a letter (Ctrl+V and the like), and
// control characters (Backspace, Tab, Escape, Delete) edit or move instead of
// typing. The modifiers are compared exactly as QLineEdit compares them, so no
// chord QLineEdit would type slips past the filter.
bool typesText(const QKeyEvent *event)
{
    const QString text = event->text();
    if (text.isEmpty())
        return false;
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    if (modifiers == Qt::ControlModifier || modifiers == (Qt::ControlModifier | Qt::ShiftModifier))
        return false;
    return std::any_of(text.cbegin(), text.cend(),
                       [](QChar c) { return c.category() != QChar::Other_Control; });
}

// The characters a number in this field can be typed with. The decimal
// separator is let in although the value never reads it, as the user may be
// about to correct a "1.5" they pasted; it reads as the minimum until then.
bool isTypeable(QStringView text)
{
    const QString decimalPoint = QLocale().decimalPoint();
    while (!text.isEmpty()) {
        if (!decimalPoint.isEmpty() && text.startsWith(decimalPoint)) {
            text = text.sliced(decimalPoint.size());
            continue;
        }
        const QChar c = text.front();
        if (!((c >= u'0' && c <= u'9') || c == u'+' || c == u'-'))
            return false;
        text = text.sliced(1);
    }
    return true;
}

// A pasted text ends at its first line break, as in any single-line edit
// control: the field never holds a line break it could not show.
QString firstLine(QString text)
{
    const auto isLineBreak = [](QChar c) {
        return c == u'\n' || c == u'\r' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
    };
    text.truncate(std::find_if(text.cbegin(), text.cend(), isLineBreak) - text.cbegin());
    return text;
}

QToolButton *makeArrow(Qt::ArrowType arrow, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setArrowType(arrow);
    // The keyboard focus stays in the editor; a click on an arrow is a click on the field.
    button->setFocusPolicy(Qt::NoFocus);
    button->setAutoRepeat(true);
    button->setAutoRepeatDelay(RepeatDelayMs);
    button->setAutoRepeatInterval(RepeatIntervalMs);
    return button;
}

} // namespace

class SpinEdit::Editor : public QLineEdit
{
public:
    explicit Editor(SpinEdit *owner)
        : QLineEdit(owner)
        , m_owner(owner)
    {
        // An input method would commit text without key events, around the filter.
        setAttribute(Qt::WA_InputMethodEnabled, false);
        setInputMethodHints(Qt::ImhDigitsOnly);
        // Files dropped on the field are meant for the window, which opens them.
        setAcceptDrops(false);
    }

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        if (event == QKeySequence::Paste) {
            event->accept();
            pasteFirstLine(QClipboard::Clipboard);
            return;
        }
        const int key = event->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            // Enter is refused like any character the number cannot hold, and it
            // is accepted so that it does not go on to press a button of the window.
            event->accept();
            Q_EMIT m_owner->inputRefused();
            return;
        }
        // Whatever modifier is held: Shift+Up or Ctrl+Up steps like Up.
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
            event->accept();
            m_owner->stepBy(key == Qt::Key_Up ? 1 : -1);
            return;
        }
        if (typesText(event) && !isTypeable(event->text())) {
            event->accept();
            Q_EMIT m_owner->inputRefused();
            return;
        }
        QLineEdit::keyPressEvent(event);
    }

    void contextMenuEvent(QContextMenuEvent *event) override
    {
        QMenu *menu = createStandardContextMenu();
        menu->setAttribute(Qt::WA_DeleteOnClose);
        // The menu's Paste is the one entry wired to QLineEdit::paste, by name
        // or, in other Qt versions, by member pointer.
        const QList<QAction *> actions = menu->actions();
        for (QAction *action : actions) {
            if (disconnect(action, SIGNAL(triggered()), this, SLOT(paste()))
                || disconnect(action, &QAction::triggered, this, &QLineEdit::paste))
                connect(action, &QAction::triggered, this, [this] { pasteFirstLine(QClipboard::Clipboard); });
        }
        menu->popup(event->globalPos());
    }

    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // The middle button pastes the X11 selection.
        if (event->button() == Qt::MiddleButton && QGuiApplication::clipboard()->supportsSelection()
            && !isReadOnly()) {
            event->accept();
            deselect();
            pasteFirstLine(QClipboard::Selection);
            return;
        }
        QLineEdit::mouseReleaseEvent(event);
    }

    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override
    {
        // QLineEdit answers this from its read-only state alone, which would
        // switch the input method back on despite the attribute.
        if (query == Qt::ImEnabled)
            return false;
        return QLineEdit::inputMethodQuery(query);
    }

    void inputMethodEvent(QInputMethodEvent *event) override
    {
        // The input method is off for this editor; should one commit text
        // anyway, it meets the same filter as typed characters.
        if (!event->commitString().isEmpty() && !isTypeable(event->commitString())) {
            Q_EMIT m_owner->inputRefused();
            QInputMethodEvent withoutCommit(event->preeditString(), event->attributes());
            QLineEdit::inputMethodEvent(&withoutCommit);
            event->accept();
            return;
        }
        QLineEdit::inputMethodEvent(event);
    }

    void focusOutEvent(QFocusEvent *event) override
    {
        QLineEdit::focusOutEvent(event);
        if (leavesForAnotherControl(event->reason()))
            m_owner->bringReadableValueIntoRange();
    }

private:
    void pasteFirstLine(QClipboard::Mode mode)
    {
        if (isReadOnly())
            return;
        const QString text = firstLine(QGuiApplication::clipboard()->text(mode));
        if (!text.isEmpty() || hasSelectedText())
            insert(text);
    }

    // Only a move to another control of the same window counts: a user switching
    // to another program or opening a menu is not done with the field yet.
    bool leavesForAnotherControl(Qt::FocusReason reason) const
    {
        switch (reason) {
        case Qt::ActiveWindowFocusReason:
        case Qt::PopupFocusReason:
        case Qt::MenuBarFocusReason:
            return false;
        default:
            break;
        }
        // Qt has already made the receiving widget the focus widget.
        const QWidget *next = QApplication::focusWidget();
        return next && next != m_owner && !m_owner->isAncestorOf(next)
               && next->window() == m_owner->window();
    }

    SpinEdit *m_owner;
};

SpinEdit::SpinEdit(QWidget *parent)
    : QWidget(parent)
    , m_editor(new Editor(this))
    , m_up(makeArrow(Qt::UpArrow, this))
    , m_down(makeArrow(Qt::DownArrow, this))
{
    // A focus policy of its own lets a label's mnemonic (setBuddy) and the
    // window's tab order reach the field; the editor then takes the focus.
    setFocusPolicy(m_editor->focusPolicy());
    setFocusProxy(m_editor);

    // pressed() rather than clicked(): the step comes at once on the press and
    // with every repeat while held, and none when the button is let go.
    connect(m_up, &QToolButton::pressed, this, [this] { stepFromArrow(1); });
    connect(m_down, &QToolButton::pressed, this, [this] { stepFromArrow(-1); });

    presentAsSpinBox(this);
    resize(sizeHint());
}

void SpinEdit::setRange(qint32 minimum, qint32 maximum)
{
    m_minimum = minimum;
    m_maximum = std::max(minimum, maximum);
}

qint32 SpinEdit::minimum() const
{
    return m_minimum;
}

qint32 SpinEdit::maximum() const
{
    return m_maximum;
}

qint32 SpinEdit::value() const
{
    return readDecimal(m_editor->text()).value_or(m_minimum);
}

void SpinEdit::setValue(qint32 value)
{
    m_editor->setText(QString::number(bounded(value)));
}

QString SpinEdit::text() const
{
    return m_editor->text();
}

void SpinEdit::setText(const QString &text)
{
    m_editor->setText(text);
}

QLineEdit *SpinEdit::editor() const
{
    return m_editor;
}

QToolButton *SpinEdit::upButton() const
{
    return m_up;
}

QToolButton *SpinEdit::downButton() const
{
    return m_down;
}

void SpinEdit::stepBy(int steps)
{
    // In 64 bits, so that a step past either end of qint32 lands on the bound.
    m_editor->setText(QString::number(bounded(qint64(value()) + steps)));
}

QSize SpinEdit::sizeHint() const
{
    const QSize editor = m_editor->sizeHint();
    return {editor.width() + ArrowWidth, editor.height()};
}

QSize SpinEdit::minimumSizeHint() const
{
    const QSize editor = m_editor->minimumSizeHint();
    return {editor.width() + ArrowWidth, editor.height()};
}

void SpinEdit::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Placed by hand rather than by a layout: a layout would impose the editor's
    // minimum height on the field, and the window gives it only 21 pixels.
    const int arrowsWidth = std::min(ArrowWidth, width());
    const int editorWidth = width() - arrowsWidth;
    const int upHeight = height() / 2;
    m_editor->setGeometry(0, 0, editorWidth, height());
    m_up->setGeometry(editorWidth, 0, arrowsWidth, upHeight);
    m_down->setGeometry(editorWidth, upHeight, arrowsWidth, height() - upHeight);
}

qint32 SpinEdit::bounded(qint64 value) const
{
    return static_cast<qint32>(std::clamp<qint64>(value, m_minimum, m_maximum));
}

void SpinEdit::stepFromArrow(int steps)
{
    // A mouse press already brings the focus here through the field's focus
    // policy; a press from elsewhere (an accessibility tool) must do the same.
    if (!m_editor->hasFocus())
        m_editor->setFocus(Qt::MouseFocusReason);
    stepBy(steps);
}

void SpinEdit::bringReadableValueIntoRange()
{
    // Unreadable text is left for the user to see and correct; only a number
    // that reads is known to be out of range.
    const std::optional<qint32> read = readDecimal(m_editor->text());
    if (read && (*read < m_minimum || *read > m_maximum))
        setValue(*read);
}
