// precondition() stops the process when a caller breaks an invariant of the concurrency layer
// (resuming a continuation twice, waiting on a queue from inside its own block). These checks stay
// in release builds: carrying on past them would hang or corrupt state in a way no test can see.
#pragma once

namespace platform::detail {

// Prints `message` to standard error and aborts unless `condition` holds.
void precondition(bool condition, const char* message);

}  // namespace platform::detail
