#include "AnsweringWork.h"

// The work runs on a thread of its own.
bool AnsweringWork::workHasAThreadOfItsOwn()
{
    return true;
}
