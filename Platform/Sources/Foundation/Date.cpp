/*
 * Reads the system clock and rebases its Unix time to the reference date.
 */
#include "Date.h"

#include <chrono>

namespace platform {

Date Date::now() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  // The double-valued duration keeps the fraction of a second, which a cast to whole seconds would
  // drop.
  return fromTimeIntervalSince1970(std::chrono::duration<double>(sinceEpoch).count());
}

}  // namespace platform
