// thrownDescription runs `body` and returns the description of the platform error it throws, or
// "no error" when it returns; tests compare the exact texts of the recogniser's errors with it.
#pragma once

#include <functional>
#include <string>

#include "Foundation/Error.h"

namespace sonarelle::testing {

inline std::string thrownDescription(const std::function<void()>& body) {
  try {
    body();
  } catch (const platform::Error& error) {
    return error.errorDescription();
  }
  return "no error";
}

}  // namespace sonarelle::testing
