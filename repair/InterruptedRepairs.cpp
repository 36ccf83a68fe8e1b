#include "InterruptedRepairs.h"

#include "InPlaceBackup.h"
#include "LeftoverFiles.h"

void RestoreInterruptedRepairs(const QString &stateFolder, UserFeedback &feedback)
{
    for (const QString &message : settleLeftoverFiles(stateFolder) + restoreInterruptedRewrites(stateFolder)) {
        feedback.messageBeep(zeved::Beep::Information);
        feedback.showMessage(message);
    }
}
