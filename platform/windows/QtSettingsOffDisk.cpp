/*
 * Does nothing, so the QSettings paths stay as they were.
 */
#include "QtSettingsOffDisk.h"

void keepQtSettingsOffDisk()
{
}
