/*
 * Ends the process with abort() when a condition is false, flushing the message to stderr first.
 */
#include "Concurrency/Precondition.h"

#include <cstdio>
#include <cstdlib>

namespace platform::detail {

void precondition(bool condition, const char* message) {
  if (condition) return;
  std::fprintf(stderr, "Fatal error: %s\n", message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace platform::detail
