/*
 * Cleans up after cut-off repairs, then reports each log's outcome to the user.
 */
#include "InterruptedRepairs.h"

#include "InPlaceBackup.h"
#include "NewFile.h"

void RestoreInterruptedRepairs(const QString &stateFolder, UserFeedback &feedback)
{
    removeLeftoverTemporaries(stateFolder);
    // Evaluated once: the whole restore pass ends before the first message shows; an empty list
    // stays silent.
    for (const QString &message : restoreInterruptedRewrites(stateFolder)) {
        feedback.messageBeep(zeved::Beep::Information);
        feedback.showMessage(message);
    }
}
