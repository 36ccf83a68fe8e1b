#include "InterruptedRepairs.h"

#include "InPlaceBackup.h"
#include "LeftoverNote.h"

void RestoreInterruptedRepairs(const QString &stateFolder, UserFeedback &feedback)
{
    removeLeftovers(stateFolder);
    for (const QString &message : restoreInterruptedRewrites(stateFolder)) {
        feedback.messageBeep(zeved::Beep::Information);
        feedback.showMessage(message);
    }
}
