/*
 * Gives each test its own main window, recorder and temporary folders, plus helpers that write
 * logs, read them back and type into fields. The constructor shows and activates the window but
 * does not wait; a test that depends on focus calls exposed() first. Expected file contents are
 * put together from headerBlock() and the body the test wrote.
 */
#pragma once

#include "RecordingDialogs.h"
#include "SpinEdit.h"
#include "TForm1.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// A shown main window wired to a recorder instead of real boxes, with its
// staging file and the logs it works on in temporary folders.
struct WindowFixture
{
    // The window is built from the recorder and the program folder, so both must stay declared
    // above it: members are constructed in this order and destroyed in reverse.
    RecordingDialogs dialogs;
    QTemporaryDir programFolder;
    QTemporaryDir logs;
    std::unique_ptr<TForm1> form;

    WindowFixture()
        : form(std::make_unique<TForm1>(dialogs, programFolder.path()))
    {
        form->show();
        form->activateWindow();
    }

    bool exposed() { return QTest::qWaitForWindowActive(form.get()); }

    QString logPath(const QString &name) const { return QDir(logs.path()).filePath(name); }

    // A short write aborts the run just like a failed open. Folders in the name must already
    // exist, as opening a file doesn't create them.
    QString writeLog(const QString &name, const QByteArray &bytes) const
    {
        const QString path = logPath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write fixture %s", qPrintable(path));
        return path;
    }

    // The marker keeps a missing file distinct from an empty one in comparisons.
    static QByteArray read(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }

    QByteArray stagingFile() const { return read(QDir(programFolder.path()).filePath(QStringLiteral("Temp.txt"))); }
};

inline QByteArray headerBlock(qint32 width, qint32 height, qint32 lines, qint32 quality)
{
    return "layer_count=2\r\nlayer_max=2\r\nlayer_last=2\r\nimage_width=" + QByteArray::number(width)
        + "\r\nimage_height=" + QByteArray::number(height) + "\r\ncount_lines="
        + QByteArray::number(lines) + "\r\nquality=" + QByteArray::number(quality) + "\r\n";
}

// Types text that may hold non-ASCII characters, one key event per character.
inline void typeText(QWidget *widget, const QString &text)
{
    // Characters here are UTF-16 units, so an emoji is sent as two clicks.
    for (const QChar c : text)
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

inline void selectAllAndType(SpinEdit *field, const QString &text)
{
    field->editor()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(field->editor(), Qt::Key_A, Qt::ControlModifier);
    // Typing replaces the selection, but an empty text sends no keys, so clearing the field takes
    // a Backspace. Focus stays in the editor.
    if (text.isEmpty())
        QTest::keyClick(field->editor(), Qt::Key_Backspace);
    else
        QTest::keyClicks(field->editor(), text);
}
