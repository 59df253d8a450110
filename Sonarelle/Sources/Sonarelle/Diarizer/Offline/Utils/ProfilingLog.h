// The offline stages write their end-of-run timing summary a second time straight to standard
// error, whatever the logger's console setting, so profiling runs can read it from the stream.
#pragma once

#include <string>

#include "Shared/AppLogger.h"

namespace sonarelle {

// writeProfilingLine writes "[Profiling] " + message + "\n" to standard error. A failed write is
// logged at warning level on `fallbackLogger` and not passed on.
void writeProfilingLine(const std::string& message, const AppLogger& fallbackLogger);

}  // namespace sonarelle
