// What both unified recognisers do alike when they load: the default and CPU-only
// configurations, the int8 encoder's compute-unit rule, and the encoder load that logs an int8
// failure before passing it on.
#pragma once

#include <filesystem>
#include <memory>

#include "ASR/Parakeet/Unified/UnifiedEncoderPrecision.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLModelConfiguration.h"
#include "Shared/AppLogger.h"

namespace sonarelle::UnifiedModelLoading {

// CPU and Neural Engine, low-precision accumulation on the GPU allowed.
std::shared_ptr<platform::MLModelConfiguration> defaultConfiguration();
// A fresh configuration for the decoder and the joint: the CPU only.
platform::MLModelConfiguration cpuOnlyConfiguration();
// The int8 encoder never runs on all compute units: a configuration asking for them becomes a
// fresh CPU and Neural Engine one. Anything else is used as given.
platform::MLModelConfiguration encoderConfiguration(UnifiedEncoderPrecision precision,
                                                    const platform::MLModelConfiguration& configuration);
// Loads the encoder at `path`; an int8 failure is logged at error level, then rethrown.
std::shared_ptr<platform::MLModel> loadEncoder(const std::filesystem::path& path,
                                               const platform::MLModelConfiguration& configuration,
                                               UnifiedEncoderPrecision precision, const AppLogger& logger);

}  // namespace sonarelle::UnifiedModelLoading
