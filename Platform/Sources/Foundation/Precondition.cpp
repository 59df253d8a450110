/*
 * Prints the message and flushes it before abort ends the process.
 */
#include "Foundation/Precondition.h"

#include <cstdio>
#include <cstdlib>

namespace platform {

void preconditionFailure(const char* message) {
  std::fprintf(stderr, "Precondition failed: %s\n", message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace platform
