/*
 * Settles what cut-off repairs left behind, then tells the user.
 */
#include "InterruptedRepairs.h"

#include "InPlaceBackup.h"
#include "LeftoverNote.h"

void RestoreInterruptedRepairs(const QString &stateFolder, UserFeedback &feedback)
{
    // Both calls finish before the first beep; empty lists show nothing.
    for (const QString &message : removeLeftovers(stateFolder) + restoreInterruptedRewrites(stateFolder)) {
        feedback.messageBeep(zeved::Beep::Information);
        feedback.showMessage(message);
    }
}
