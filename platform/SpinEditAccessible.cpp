/*
 * Gives a SpinEdit its own accessibility interface and announces its value changes.
 * presentAsSpinBox() installs a factory, which Qt calls to make a SpinEditAccessible when
 * assistive technology first asks about a field. That object keeps no state of its own: value
 * calls go to the field, text calls to the interface Qt has for the inner line edit. A change of
 * the line edit's text, by whatever route, comes back through its textChanged signal as a value
 * event.
 */
#include "SpinEditAccessible.h"

#include "SpinEdit.h"

#include <QAccessibleWidget>
#include <QLineEdit>
#include <QToolButton>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

// The field as a whole. Its text functions are the editor's, which already
// knows selections, boundaries and edits of a line of text.
class SpinEditAccessible : public QAccessibleWidget,
                           public QAccessibleValueInterface,
                           public QAccessibleTextInterface,
                           public QAccessibleEditableTextInterface
{
public:
    explicit SpinEditAccessible(SpinEdit *field)
        : QAccessibleWidget(field, QAccessible::SpinBox)
    {
    }

    // The casts matter: each base class sits at its own address within the object, so a plain
    // `this` returned as void pointer would be used with the wrong function table.
    void *interface_cast(QAccessible::InterfaceType type) override
    {
        switch (type) {
        case QAccessible::ValueInterface:
            return static_cast<QAccessibleValueInterface *>(this);
        case QAccessible::TextInterface:
            return static_cast<QAccessibleTextInterface *>(this);
        case QAccessible::EditableTextInterface:
            return static_cast<QAccessibleEditableTextInterface *>(this);
        default:
            return QAccessibleWidget::interface_cast(type);
        }
    }

    QString text(QAccessible::Text type) const override
    {
        // The text as it stands, also when it does not read as a number.
        if (type == QAccessible::Value)
            return field()->text();
        return QAccessibleWidget::text(type);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        // Read at each query, so a later change of the editor's read-only flag shows without any
        // notice to this object.
        state.editable = !field()->editor()->isReadOnly();
        return state;
    }

    // The value as the window reads it for a repair.
    QVariant currentValue() const override { return field()->value(); }
    // With a range of 0 to 100, 4294967301 becomes 100; narrowed to 32 bits first, it would have
    // become 5. A variant that is no number converts to 0 and is then clamped like the rest. The
    // clamp needs minimum <= maximum, which setRange() keeps.
    void setCurrentValue(const QVariant &value) override
    {
        // Wider than qint32, so that a value past either end lands on the bound.
        field()->setValue(static_cast<qint32>(std::clamp<qlonglong>(
            value.toLongLong(), field()->minimum(), field()->maximum())));
    }
    QVariant maximumValue() const override { return field()->maximum(); }
    QVariant minimumValue() const override { return field()->minimum(); }
    QVariant minimumStepSize() const override { return 1; }

    // From here to replaceText(), offsets pass through unchanged, because the field's text and the
    // editor's text are the same string.
    void selection(int index, int *start, int *end) const override { editorText()->selection(index, start, end); }
    int selectionCount() const override { return editorText()->selectionCount(); }
    void addSelection(int start, int end) override { editorText()->addSelection(start, end); }
    void removeSelection(int index) override { editorText()->removeSelection(index); }
    void setSelection(int index, int start, int end) override { editorText()->setSelection(index, start, end); }
    int cursorPosition() const override { return editorText()->cursorPosition(); }
    void setCursorPosition(int position) override { editorText()->setCursorPosition(position); }
    QString text(int start, int end) const override { return editorText()->text(start, end); }
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundary, int *start,
                             int *end) const override
    {
        return editorText()->textBeforeOffset(offset, boundary, start, end);
    }
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundary, int *start,
                            int *end) const override
    {
        return editorText()->textAfterOffset(offset, boundary, start, end);
    }
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundary, int *start,
                         int *end) const override
    {
        return editorText()->textAtOffset(offset, boundary, start, end);
    }
    int characterCount() const override { return editorText()->characterCount(); }
    // Accessible rectangles and points are in screen coordinates, so the editor's answers hold for
    // the field without being moved.
    QRect characterRect(int offset) const override { return editorText()->characterRect(offset); }
    int offsetAtPoint(const QPoint &point) const override { return editorText()->offsetAtPoint(point); }
    void scrollToSubstring(int start, int end) override { editorText()->scrollToSubstring(start, end); }
    QString attributes(int offset, int *start, int *end) const override
    {
        return editorText()->attributes(offset, start, end);
    }

    // These edits go to the editor's text directly, so unlike setCurrentValue() nothing here
    // brings the result into range.
    void deleteText(int start, int end) override { editorEdits()->deleteText(start, end); }
    void insertText(int offset, const QString &text) override { editorEdits()->insertText(offset, text); }
    void replaceText(int start, int end, const QString &text) override
    {
        editorEdits()->replaceText(start, end, text);
    }

private:
    // The cast holds because the constructor takes nothing but a SpinEdit.
    SpinEdit *field() const { return static_cast<SpinEdit *>(widget()); }
    // Qt owns and caches this interface, so it must not be deleted here; asking again at each call
    // avoids keeping a pointer that could go stale.
    QAccessibleInterface *editor() const { return QAccessible::queryAccessibleInterface(field()->editor()); }
    QAccessibleTextInterface *editorText() const { return editor()->textInterface(); }
    QAccessibleEditableTextInterface *editorEdits() const { return editor()->editableTextInterface(); }
};

// Qt calls a factory with the object's class name and then those of its base classes. Answering
// for SpinEdit's own name alone leaves a more derived class the chance of a factory of its own.
QAccessibleInterface *spinEditInterface(const QString &className, QObject *object)
{
    auto *field = qobject_cast<SpinEdit *>(object);
    if (field && className == QLatin1StringView(SpinEdit::staticMetaObject.className()))
        return new SpinEditAccessible(field);
    // Null passes the question on to the other factories.
    return nullptr;
}

} // namespace

void presentAsSpinBox(SpinEdit *field)
{
    // The initializer runs once per process, at the first field. Qt keeps the interface it first
    // makes for an object, so this must come before anything asks for the field's.
    static const bool installed = [] {
        QAccessible::installFactory(spinEditInterface);
        return true;
    }();
    Q_UNUSED(installed);

    field->upButton()->setAccessibleName(u"増やす"_s);
    field->downButton()->setAccessibleName(u"減らす"_s);
    // Call this once per field: a second call would connect again and announce each change twice.
    // With the field as context, the connection ends when it is destroyed.
    QObject::connect(field->editor(), &QLineEdit::textChanged, field, [field] {
        if (!QAccessible::isActive())
            return;
        // The value is the text as read, so emptying a field whose minimum is 0 announces 0.
        QAccessibleValueChangeEvent event(field, field->value());
        QAccessible::updateAccessibility(&event);
    });
}
