/*
 * Replaces the dialog layer with one that opens nothing and can be inspected afterwards. Each
 * override builds a Call with the matching static builder, passes it to record(), and, where a
 * reply is due, returns the preset answer. Tests write their expected lists with the same
 * builders, so both sides compare field by field and a mismatch is printed through toString().
 */
#pragma once

#include "Dialogs.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

// Stands in for the real boxes, dialogs and sounds: records every call in
// order and answers with scripted replies.
class RecordingDialogs : public Dialogs
{
public:
    enum class Kind { Beep, Message, Confirm, OpenFile, Error };

    // Text holds the message, or the start path for OpenFile. Sound keeps its default outside
    // beeps, so there kind and text alone decide equality.
    struct Call
    {
        Kind kind;
        QString text;
        zeved::Beep sound = zeved::Beep::Default;

        friend bool operator==(const Call &, const Call &) = default;
    };

    static Call beep(zeved::Beep sound) { return {Kind::Beep, {}, sound}; }
    static Call message(const QString &text) { return {Kind::Message, text}; }
    static Call confirm(const QString &text) { return {Kind::Confirm, text}; }
    static Call error(const QString &text) { return {Kind::Error, text}; }
    static Call openFile(const QString &startPath) { return {Kind::OpenFile, startPath}; }

    QList<Call> calls;
    bool confirmAnswer = true;
    // Empty until a test sets it, so the file dialog answers with no file by default.
    std::optional<QString> openFileAnswer;

    // Called on every call, after it is recorded: lets a test act while a box
    // would be open.
    std::function<void(const Call &)> onCall;

    void messageBeep(zeved::Beep sound) override { record(beep(sound)); }
    void showMessage(const QString &text) override { record(message(text)); }
    bool confirmWarning(const QString &text) override
    {
        record(confirm(text));
        return confirmAnswer;
    }
    std::optional<QString> getOpenFileName(QWidget *, const QString &filterName,
                                           const QString &patterns,
                                           const QString &startPath) override
    {
        // Stored before record() so that onCall can already read both. They are not part of Call,
        // so comparing call lists doesn't check them.
        lastFilterName = filterName;
        lastPatterns = patterns;
        record(openFile(startPath));
        return openFileAnswer;
    }
    void showError(const QString &text) override { record(error(text)); }

    QString lastFilterName;
    QString lastPatterns;

private:
    void record(const Call &call)
    {
        // Appending first lets onCall find its own call at the end of the list. It receives the
        // caller's object rather than the list element, so it may clear the list.
        calls.append(call);
        if (onCall)
            onCall(call);
    }
};

// Readable failure output for QCOMPARE on calls.
inline char *toString(const RecordingDialogs::Call &call)
{
    // Indexed by the value of Kind, so both orders must match: Error is 4 and picks "error".
    static const char *const names[] = {"beep", "message", "confirm", "openFile", "error"};
    const QString text = QString::fromLatin1(names[static_cast<int>(call.kind)])
        + (call.kind == RecordingDialogs::Kind::Beep
               ? QStringLiteral("(0x%1)").arg(static_cast<unsigned>(call.sound), 2, 16, QLatin1Char('0'))
               : QStringLiteral("(\"%1\")").arg(call.text));
    // QCOMPARE frees the text with delete[], which is what qstrdup's allocation calls for.
    return qstrdup(text.toUtf8().constData());
}
