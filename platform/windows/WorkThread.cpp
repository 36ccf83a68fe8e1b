#include "AnsweringWork.h"

// The work runs on the window's thread, which answers the window system at
// every piece it reports (ProgressWindow). On a thread of its own, a test
// process under Wine that had shown a modal window waited for ever at its
// end; until that is understood the work stays here.
bool AnsweringWork::workHasAThreadOfItsOwn()
{
    return false;
}
