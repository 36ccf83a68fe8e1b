#pragma once

#include <functional>

// The steps of a rewrite in place, each reported once it is done, so that a
// test can stop the real sequence there: throw, or end the process as a kill
// would. Nothing listens outside the tests.
namespace RewriteSteps {

enum class Step {
    // The old bytes are copied to the state folder and recorded.
    BackupMade,
    // The log is as long as the repaired log will be.
    Lengthened,
    BlockWritten,
    // One more piece of the old bytes is in its new place (once per piece).
    PieceMoved,
    Flushed,
    // The repair is marked done and its backup removed.
    Completed,
};

using Hook = std::function<void(Step)>;

// Replaces the hook; an empty one removes it.
void setHook(Hook hook);
void reached(Step step);

} // namespace RewriteSteps
