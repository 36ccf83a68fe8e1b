#include "InterruptedRepairs.h"

#include "InPlaceBackup.h"
#include "LeftoverNote.h"

QStringList RestoreInterruptedRepairs(const QString &stateFolder)
{
    // Leftovers first: a log a cut-off replace moved aside goes back to its
    // name before the records of rewrites in place look for it there.
    QStringList messages = settleLeftoverFiles(stateFolder);
    messages += restoreInterruptedRewrites(stateFolder);
    return messages;
}

void RestoreInterruptedRepairs(const QString &stateFolder, UserFeedback &feedback)
{
    for (const QString &message : RestoreInterruptedRepairs(stateFolder)) {
        feedback.messageBeep(zeved::Beep::Information);
        feedback.showMessage(message);
    }
}
