// ProcessInfo describes the running process and its host: the operating-system version the
// system checks its version gates against, processor counts, physical memory and the process's
// own identity. The OS version is a setting, not a reading of the host: it starts at 26.0 and
// tests change it so both sides of every version gate run. Physical memory is read from the host
// unless a test sets a figure, so decisions that depend on the host's memory can be run on both
// sides too. Use the shared object from ProcessInfo::processInfo(); it may be used from any
// thread.
#pragma once

#include <compare>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace platform {

struct OperatingSystemVersion {
  long majorVersion = 0;
  long minorVersion = 0;
  long patchVersion = 0;

  friend auto operator<=>(const OperatingSystemVersion&, const OperatingSystemVersion&) = default;
};

class ProcessInfo {
 public:
  static ProcessInfo& processInfo();

  // The OS version setting, 26.0.0 unless a test changed it.
  OperatingSystemVersion operatingSystemVersion() const;
  void setOperatingSystemVersion(OperatingSystemVersion version);
  // True when the OS version setting is at least `version`, comparing major, minor, patch.
  bool isOperatingSystemAtLeast(OperatingSystemVersion version) const;
  // "Version 26.0 (Build <kernel release>)"; the patch number appears only when it is not 0
  // ("Version 14.2.1 (Build …)"). The build names the running Linux kernel.
  std::string operatingSystemVersionString() const;

  // Processors online now and processors configured on the host.
  int activeProcessorCount() const;
  int processorCount() const;
  // Bytes of physical memory of the host, or the figure a test set.
  std::uint64_t physicalMemory() const;
  // Replaces the host's figure with `bytes`; nullopt returns to the host's reading.
  void setPhysicalMemory(std::optional<std::uint64_t> bytes);

  int processIdentifier() const;
  // The executable's file name.
  std::string processName() const;

 private:
  ProcessInfo() = default;

  mutable std::mutex mutex_;
  OperatingSystemVersion operatingSystemVersion_{26, 0, 0};
  std::optional<std::uint64_t> physicalMemory_;
};

}  // namespace platform
