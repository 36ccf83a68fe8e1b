/*
 * Keeps one process-wide hook and calls it with each step reported.
 */
#include "RewriteSteps.h"

namespace RewriteSteps {

namespace {
Hook g_hook;
}

void setHook(Hook hook)
{
    g_hook = std::move(hook);
}

void reached(Step step)
{
    if (g_hook)
        g_hook(step);
}

} // namespace RewriteSteps
