/*
 * Implements Dialogs with message boxes and a file dialog that block the caller until closed.
 */
#pragma once

#include "Dialogs.h"

// The real message boxes, file dialog and sounds.
class QtDialogs : public Dialogs
{
public:
    void messageBeep(zeved::Beep sound) override;
    void showMessage(const QString &text) override;
    // Escape counts as No, giving false.
    bool confirmWarning(const QString &text) override;
    // Returns nullopt on cancel; the chosen file need not exist.
    std::optional<QString> getOpenFileName(QWidget *parent, const QString &filterName,
                                           const QString &patterns,
                                           const QString &startPath) override;
    void showError(const QString &text) override;
};
