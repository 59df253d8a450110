// TerminationSignals ends the diarizer cleanly when the desktop application stops it: on SIGTERM
// (what a child process is killed with), SIGINT or SIGHUP the process runs one last step and exits
// with status 128 + the signal's number. The decoded copy of the recording has no name on disk, so
// exiting at once leaves nothing behind; the last step keeps a half-written output from staying.
#pragma once

#include <functional>

namespace sablewick::TerminationSignals {

// Installs the handlers; `beforeExit` runs on a thread of its own when the first of the signals
// arrives, then the process exits without running destructors. Call once, early in main.
void install(std::function<void()> beforeExit);

}  // namespace sablewick::TerminationSignals
