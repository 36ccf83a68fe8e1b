#include "InterruptedRepairs.h"

#include "InPlaceBackup.h"
#include "LeftoverNote.h"

void RestoreInterruptedRepairs(const QString &stateFolder, UserFeedback &feedback)
{
    // Leftovers first: a log a cut-off replace moved aside goes back to its
    // name before the records of rewrites in place look for it there.
    QStringList messages = settleLeftoverFiles(stateFolder);
    messages += restoreInterruptedRewrites(stateFolder);
    for (const QString &message : messages) {
        feedback.messageBeep(zeved::Beep::Information);
        feedback.showMessage(message);
    }
}
