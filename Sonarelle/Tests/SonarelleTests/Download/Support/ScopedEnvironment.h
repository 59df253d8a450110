// ScopedEnvironment sets or removes environment variables for one test and puts back what was
// there when it ends.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Foundation/Environment.h"

namespace sonarelle::testing {

class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

  // Sets `name` to `value`, or removes it when there is no value.
  void set(const std::string& name, const std::optional<std::string>& value) {
    saved_.emplace_back(name, platform::environmentValue(name));
    apply(name, value);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      platform::setEnvironmentValue(name, *value);
    } else {
      platform::unsetEnvironmentValue(name);
    }
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace sonarelle::testing
