/*
 * Takes every URL as reachable and leaves its host in place.
 */
#include "DropUrls.h"

#include <QUrl>

bool reachesFileFromHere(QUrl &)
{
    return true;
}
