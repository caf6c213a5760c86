// Ctrl-C (and SIGTERM) while mbhost talks to the driver. A drvIO call that waits for a device blocks
// its thread for up to the time-out (times the retries), and nothing can cut it short from outside.
// So the command runs on a thread of its own and the main thread only waits for a signal: on one,
// mbhost prints what it has collected so far and ends at once, with 128 + the signal (130 for
// Ctrl-C), without waiting for the pending request. Nothing that writes the settings file runs
// there: a settings file is written beside its target and renamed over it, on the main thread.
#pragma once

#include <functional>

namespace mbhost {

// Blocks SIGINT and SIGTERM in the calling thread, so that every thread started afterwards (the
// command's, the driver's link threads) has them blocked too and only the waiting thread takes
// them. Call it in main before any thread is started.
void BlockStopSignals();
// Lets SIGINT and SIGTERM end mbhost as usual again (for a modal dialog, which never looks at them).
void UnblockStopSignals();

// Runs command on a thread of its own and returns its result. On SIGINT or SIGTERM first calls
// onStop with the signal (on this thread, while the command may still be inside the driver), then
// ends the process with 128 + the signal.
int RunInterruptible(const std::function<int()>& command, const std::function<void(int)>& onStop);

} // namespace mbhost
