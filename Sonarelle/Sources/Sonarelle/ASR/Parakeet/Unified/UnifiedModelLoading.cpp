/*
 * Builds the model configurations and loads the encoder for the unified recognisers. The encoder's
 * configuration passes through the int8 rule before the load, while the decoder and joint take the
 * CPU-only one.
 */
#include "ASR/Parakeet/Unified/UnifiedModelLoading.h"

#include <exception>

#include "Shared/Download/DownloadError.h"

namespace sonarelle::UnifiedModelLoading {

std::shared_ptr<platform::MLModelConfiguration> defaultConfiguration() {
  auto configuration = std::make_shared<platform::MLModelConfiguration>();
  configuration->allowLowPrecisionAccumulationOnGPU = true;
  configuration->computeUnits = platform::MLComputeUnits::cpuAndNeuralEngine;
  return configuration;
}

platform::MLModelConfiguration cpuOnlyConfiguration() {
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = platform::MLComputeUnits::cpuOnly;
  return configuration;
}

platform::MLModelConfiguration encoderConfiguration(UnifiedEncoderPrecision precision,
                                                    const platform::MLModelConfiguration& configuration) {
  // Only a request for all units is replaced; int8 with any narrower choice, and fp16 with any
  // choice, keep the caller's configuration.
  if (precision == UnifiedEncoderPrecision::int8 && configuration.computeUnits == platform::MLComputeUnits::all) {
    // The replacement starts from the defaults, so no other setting of the caller's configuration
    // carries over.
    platform::MLModelConfiguration restricted;
    restricted.computeUnits = platform::MLComputeUnits::cpuAndNeuralEngine;
    return restricted;
  }
  return configuration;
}

std::shared_ptr<platform::MLModel> loadEncoder(const std::filesystem::path& path,
                                               const platform::MLModelConfiguration& configuration,
                                               UnifiedEncoderPrecision precision, const AppLogger& logger) {
  try {
    return platform::MLModel::load(path, configuration);
  } catch (const std::exception& error) {
    // The advice to switch to fp16 only makes sense for int8, so an fp16 failure passes on without
    // a log entry here.
    if (precision == UnifiedEncoderPrecision::int8) {
      logger.error(
          "int8 unified encoder failed to load. On some A-series chips (A16 verified) it cannot build an "
          "execution plan on any compute unit even from an intact download \u2014 retry with "
          "encoderPrecision: .fp16 (issue #828). Underlying error: " +
          localizedDescriptionOf(error));
    }
    // A bare throw passes on the original exception with its own type; throwing `error` would
    // slice it to std::exception, and callers could no longer tell the failures apart.
    throw;
  }
}

}  // namespace sonarelle::UnifiedModelLoading
