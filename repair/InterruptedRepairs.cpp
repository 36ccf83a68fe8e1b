#include "InterruptedRepairs.h"

#ifdef Q_OS_LINUX
#include "InPlaceBackup.h"
#include "NewFile.h"
#endif

void RestoreInterruptedRepairs([[maybe_unused]] const QString &stateFolder, [[maybe_unused]] UserFeedback &feedback)
{
#ifdef Q_OS_LINUX
    removeLeftoverTemporaries(stateFolder);
    for (const QString &message : restoreInterruptedRewrites(stateFolder)) {
        feedback.messageBeep(Beep::Information);
        feedback.showMessage(message);
    }
#endif
}
