/*
 * Writes one prefixed line to standard error and turns a std::exception from that write into a
 * warning on the fallback logger.
 */
#include "Diarizer/Offline/Utils/ProfilingLog.h"

#include <exception>

namespace sonarelle {

void writeProfilingLine(const std::string& message, const AppLogger& fallbackLogger) {
  try {
    AppLogger::writeToStandardError("[Profiling] " + message + "\n");
  } catch (const std::exception& error) {
    fallbackLogger.warning(std::string("Failed to write profiling log: ") + error.what());
  }
}

}  // namespace sonarelle
