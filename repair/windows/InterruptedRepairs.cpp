#include "InterruptedRepairs.h"

#include "InPlaceBackup.h"

void RestoreInterruptedRepairs(const QString &stateFolder, UserFeedback &feedback)
{
    for (const QString &message : restoreInterruptedRewrites(stateFolder)) {
        feedback.messageBeep(zeved::Beep::Information);
        feedback.showMessage(message);
    }
}
