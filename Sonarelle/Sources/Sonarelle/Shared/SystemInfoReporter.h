// SystemInfoReporter makes the host line appear once per process, however many model loaders
// start at the same moment. There is one, SystemInfoReporter::shared().
#pragma once

#include <mutex>

#include "Shared/AppLogger.h"

namespace sonarelle {

class SystemInfoReporter {
 public:
  static SystemInfoReporter& shared();

  // The first call logs "Host environment: " + SystemInfo::summary() at info level through
  // `logger`; concurrent callers wait for it, and every later call does nothing.
  void logOnce(const AppLogger& logger);

 private:
  SystemInfoReporter() = default;

  std::mutex mutex_;
  bool didLog_ = false;
};

}  // namespace sonarelle
