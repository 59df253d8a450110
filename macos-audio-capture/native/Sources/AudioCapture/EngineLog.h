// The engine's loggers: one subsystem, one category per component.
#pragma once

#include "Logging/Logger.h"

namespace sablewick {

inline constexpr const char* kEngineLogSubsystem = "co.orvane.sablewick.native";

// The engine logger of `category`, for example "MicrophoneCapture".
inline platform::Logger engineLogger(const char* category) {
  return platform::Logger(kEngineLogSubsystem, category);
}

}  // namespace sablewick
