/*
 * Does nothing here, so main can call it on either platform.
 */
#include "SystemErrorBoxes.h"

void keepSystemErrorBoxesAway() {}
