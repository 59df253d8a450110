/*
 * Answers questions about the process and its host through one shared object. The version and the
 * memory override are stored settings guarded by a mutex, while the other figures are asked of the
 * system on each call.
 */
#include "ProcessInfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace platform {

ProcessInfo& ProcessInfo::processInfo() {
  // Never destroyed, so code running in static destructors can still ask.
  static ProcessInfo* const shared = new ProcessInfo();
  return *shared;
}

OperatingSystemVersion ProcessInfo::operatingSystemVersion() const {
  std::lock_guard lock(mutex_);
  return operatingSystemVersion_;
}

void ProcessInfo::setOperatingSystemVersion(OperatingSystemVersion version) {
  std::lock_guard lock(mutex_);
  operatingSystemVersion_ = version;
}

bool ProcessInfo::isOperatingSystemAtLeast(OperatingSystemVersion version) const {
  // Reads through the locking getter, so it must not be called with mutex_ held. The first
  // differing part decides: 26.0.0 is at least 14.2.1 because 26 exceeds 14.
  return operatingSystemVersion() >= version;
}

std::string ProcessInfo::operatingSystemVersionString() const {
  const OperatingSystemVersion version = operatingSystemVersion();
  std::string text = "Version ";
  text += std::to_string(version.majorVersion);
  text += '.';
  text += std::to_string(version.minorVersion);
  if (version.patchVersion != 0) {
    text += '.';
    text += std::to_string(version.patchVersion);
  }
  utsname host{};
  text += " (Build ";
  text += uname(&host) == 0 ? host.release : "unknown";
  text += ')';
  return text;
}

int ProcessInfo::activeProcessorCount() const {
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on failure; falling back to 1 keeps the count usable as a divisor or thread
  // count.
  return count > 0 ? static_cast<int>(count) : 1;
}

int ProcessInfo::processorCount() const {
  const long count = sysconf(_SC_NPROCESSORS_CONF);
  return count > 0 ? static_cast<int>(count) : 1;
}

std::uint64_t ProcessInfo::physicalMemory() const {
  {
    // The lock covers only the override and is released before the host is queried.
    std::lock_guard lock(mutex_);
    if (physicalMemory_) return *physicalMemory_;
  }
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  // A result of 0 means that the host's figure could not be read.
  if (pages <= 0 || pageSize <= 0) return 0;
  // Both factors are widened first so that the product is computed in 64 bits.
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

void ProcessInfo::setPhysicalMemory(std::optional<std::uint64_t> bytes) {
  std::lock_guard lock(mutex_);
  physicalMemory_ = bytes;
}

int ProcessInfo::processIdentifier() const { return static_cast<int>(getpid()); }

std::string ProcessInfo::processName() const {
  std::error_code error;
  // The error_code overload reports an unreadable link without throwing, which leads to the C
  // library's short program name below.
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) return executable.filename().string();
  return program_invocation_short_name;
}

}  // namespace platform
