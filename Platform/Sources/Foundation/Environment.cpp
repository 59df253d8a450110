#include "Foundation/Environment.h"

#include <cstdlib>
#include <mutex>

namespace platform {

namespace {

// getenv and setenv race with each other; every access of this layer takes the same lock.
std::mutex& environmentMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::optional<std::string> environmentValue(const std::string& name) {
  std::lock_guard lock(environmentMutex());
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void setEnvironmentValue(const std::string& name, const std::string& value) {
  std::lock_guard lock(environmentMutex());
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unsetEnvironmentValue(const std::string& name) {
  std::lock_guard lock(environmentMutex());
  ::unsetenv(name.c_str());
}

}  // namespace platform
