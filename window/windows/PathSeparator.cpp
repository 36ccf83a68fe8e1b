/*
 * Judges the character alone: a colon counts wherever it stands.
 */
#include "PathSeparator.h"

bool isPathSeparator(QChar c)
{
    return c == u'/' || c == u'\\' || c == u':';
}
