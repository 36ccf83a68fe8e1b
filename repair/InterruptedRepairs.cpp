#include "InterruptedRepairs.h"

#if defined(Q_OS_LINUX) || defined(Q_OS_WIN)
#include "InPlaceBackup.h"
#endif

void RestoreInterruptedRepairs([[maybe_unused]] const QString &stateFolder, [[maybe_unused]] UserFeedback &feedback)
{
#if defined(Q_OS_LINUX) || defined(Q_OS_WIN)
    for (const QString &message : restoreInterruptedRewrites(stateFolder)) {
        feedback.messageBeep(zeved::Beep::Information);
        feedback.showMessage(message);
    }
#endif
}
