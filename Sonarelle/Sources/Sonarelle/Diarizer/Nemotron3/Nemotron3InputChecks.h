// The Nemotron 3 runner's and updater's checks of caller-supplied lengths and sizes, each
// throwing Nemotron3Error (invalidState) with the detail "<what> is <value>, limit <limit>" or
// "<what> holds <n> values, expected [at least] <m>".
#pragma once

#include <cstddef>
#include <string>

#include "Diarizer/Nemotron3/Nemotron3Error.h"

namespace sonarelle::Nemotron3InputChecks {

// 0 ≤ value ≤ limit.
inline void requireRange(const char* what, int value, int limit) {
  if (value < 0 || value > limit) {
    throw Nemotron3Error::invalidState(std::string(what) + " is " + std::to_string(value) +
                                       ", limit " + std::to_string(limit));
  }
}

inline void requireSize(const char* what, std::size_t size, std::size_t expected) {
  if (size != expected) {
    throw Nemotron3Error::invalidState(std::string(what) + " holds " + std::to_string(size) +
                                       " values, expected " + std::to_string(expected));
  }
}

inline void requireAtLeast(const char* what, std::size_t size, std::size_t expected) {
  if (size < expected) {
    throw Nemotron3Error::invalidState(std::string(what) + " holds " + std::to_string(size) +
                                       " values, expected at least " + std::to_string(expected));
  }
}

}  // namespace sonarelle::Nemotron3InputChecks
