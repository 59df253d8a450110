/*
 * A mutex and a flag in one never-destroyed instance limit the host line to a single attempt.
 */
#include "Shared/SystemInfoReporter.h"

#include "Shared/SystemInfo.h"

namespace sonarelle {

SystemInfoReporter& SystemInfoReporter::shared() {
  static SystemInfoReporter* const reporter = new SystemInfoReporter();
  return *reporter;
}

void SystemInfoReporter::logOnce(const AppLogger& logger) {
  std::lock_guard lock(mutex_);
  if (didLog_) return;
  // Set before summary() runs, so a throw there still uses up the attempt.
  didLog_ = true;
  logger.info("Host environment: " + SystemInfo::summary());
}

}  // namespace sonarelle
