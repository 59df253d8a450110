// precondition() stops the process when a caller breaks an invariant that no error can report
// (resuming a continuation twice, a record built from a value with no frame count, a window of the
// wrong length). The checks stay in release builds: carrying on past them would hang or corrupt
// memory in a way no test can see.
#pragma once

namespace platform {

// Writes "Precondition failed: <message>" to standard error and aborts.
[[noreturn]] void preconditionFailure(const char* message);

// preconditionFailure(message) unless `condition` holds.
inline void precondition(bool condition, const char* message) {
  if (!condition) preconditionFailure(message);
}

}  // namespace platform
