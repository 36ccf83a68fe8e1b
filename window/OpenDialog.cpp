/*
 * Splits Filter at its bar, passes both parts and the last path to Dialogs, and keeps the old
 * FileName on a cancel.
 */
#include "OpenDialog.h"

#include "Dialogs.h"

OpenDialog::OpenDialog(Dialogs &dialogs, QWidget *parent)
    : m_dialogs(dialogs)
    , m_parent(parent)
{
}

bool OpenDialog::Execute()
{
    const QString description = Filter.section(u'|', 0, 0);
    const QString patterns = Filter.section(u'|', 1, 1);
    const auto chosen = m_dialogs.getOpenFileName(m_parent, description, patterns, FileName);
    if (!chosen)
        return false;
    FileName = *chosen;
    return true;
}
