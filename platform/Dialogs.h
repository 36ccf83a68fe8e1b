#pragma once

#include "UserFeedback.h"

#include <QString>

#include <optional>

class QWidget;

// Every modal exchange and sound the window has with its user, so that tests
// can script the answers and record each call.
class Dialogs : public UserFeedback
{
public:
    // Warning confirmation captioned "警告" with Yes (default) and No (Esc);
    // true only when Yes closed it.
    virtual bool confirmWarning(const QString &text) = 0;

    // The file-open dialog. `filterName` and `patterns` ("*.tmp;*.nylg") decide
    // what it lists at first; `startPath` is preselected. Any typed name is
    // accepted, existing or not. Empty optional when cancelled.
    virtual std::optional<QString> getOpenFileName(QWidget *parent, const QString &filterName,
                                                   const QString &patterns,
                                                   const QString &startPath) = 0;

    // The general error display: a stop box titled with the application title.
    virtual void showError(const QString &text) = 0;
};
