#include "InterruptedRepairs.h"

// Here a log is never rewritten behind a copy that a start could put back.
void RestoreInterruptedRepairs(const QString &, UserFeedback &)
{
}
