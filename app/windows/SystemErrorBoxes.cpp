#include "SystemErrorBoxes.h"

#include <windows.h>

void keepSystemErrorBoxesAway()
{
    // For the whole process, so that the threads that ask after a share's
    // folder are covered too; kept with what the process was started with.
    SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}
