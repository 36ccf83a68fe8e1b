#include "ErrorDisplay.h"

#include "Dialogs.h"

#include <exception>
#include <new>

using namespace Qt::StringLiterals;

QString errorDisplayText(const QString &errorText)
{
    if (errorText.isEmpty() || errorText.back() <= u'.')
        return errorText;
    return errorText + u'.';
}

void runCommand(Dialogs &dialogs, const std::function<void()> &command)
{
    QString text;
    try {
        command();
        return;
    } catch (const std::bad_alloc &) {
        text = u"メモリが足りません"_s;
    } catch (const std::exception &error) {
        text = QString::fromUtf8(error.what());
    } catch (...) {
        text = u"不明なエラーが発生しました"_s;
    }
    // Shown outside the catch block: the box runs a nested event loop, and no
    // exception should be in flight while it does.
    dialogs.showError(errorDisplayText(text));
}
