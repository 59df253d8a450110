// ScopedOperatingSystemVersion sets the process's OS version setting for one test, so both sides
// of a version gate run, and puts the previous setting back when it ends.
#pragma once

#include "Foundation/ProcessInfo.h"

namespace platform::testing {

class ScopedOperatingSystemVersion {
 public:
  explicit ScopedOperatingSystemVersion(OperatingSystemVersion version)
      : saved_(ProcessInfo::processInfo().operatingSystemVersion()) {
    ProcessInfo::processInfo().setOperatingSystemVersion(version);
  }
  ~ScopedOperatingSystemVersion() { ProcessInfo::processInfo().setOperatingSystemVersion(saved_); }
  ScopedOperatingSystemVersion(const ScopedOperatingSystemVersion&) = delete;
  ScopedOperatingSystemVersion& operator=(const ScopedOperatingSystemVersion&) = delete;

 private:
  OperatingSystemVersion saved_;
};

}  // namespace platform::testing
