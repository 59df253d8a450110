/*
 * Decides what a version may run on and which files and settings it starts with. The functions
 * keep no state. The download and load paths call checkPlatformSupport first and resolve the
 * encoder's units before they fetch or load a model, so a refused version or request fails early.
 */
#include "ASR/Parakeet/SlidingWindow/TDT/AsrModels.h"

#include <string_view>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.h"
#include "Foundation/Environment.h"
#include "Foundation/ProcessInfo.h"
#include "ModelNames/AsrModelNames.h"
#include "Shared/MLModelConfigurationUtils.h"

namespace sonarelle {

namespace {

using platform::MLComputeUnits;

// The name a version's macOS 15 requirement is reported under; none for versions without it.
std::optional<std::string_view> macOS15RequirementName(AsrModelVersion version) {
  // The text returned here opens the error message, so it is wording for users and not a folder or
  // file name. A new version that needs macOS 15 must be added, or the default lets it through.
  switch (version) {
    case AsrModelVersion::redux:
      return "Parakeet Redux";
    case AsrModelVersion::tamsic2:
      return "Tamsic-2";
    case AsrModelVersion::tamsic25:
      return "Tamsic-2.5";
    case AsrModelVersion::velm3:
      return "Velm 3.0";
    case AsrModelVersion::velm3Clean:
      return "Velm 3.0 Clean";
    default:
      return std::nullopt;
  }
}

}  // namespace

void AsrModels::checkPlatformSupport(AsrModelVersion version) {
  const auto name = macOS15RequirementName(version);
  if (!name) return;
  if (platform::ProcessInfo::processInfo().operatingSystemVersion().majorVersion >= 15) return;
  throw AsrModelsError::loadingFailed(
      std::string(*name) +
      " requires iOS 18 / macOS 15 (its compressed encoder uses iOS 18 Core ML ops). " +
      "Use AsrModelVersion.ultra on iOS 17 / macOS 14.");
}

MLComputeUnits AsrModels::resolvedEncoderComputeUnits(AsrModelVersion version,
                                                      MLComputeUnits configuration,
                                                      std::optional<MLComputeUnits> requested) {
  // For versions other than tamsic25 the request or the configuration passes through unchecked.
  if (version != AsrModelVersion::tamsic25) return requested.value_or(configuration);
  // With no request, a .cpuAndNeuralEngine configuration becomes .cpuAndGPU here, so the default
  // configuration does not end in the throw below. An accepted result passed back in as the
  // request comes out unchanged, which downloadAndLoad relies on.
  const MLComputeUnits units =
      requested.value_or(configuration == MLComputeUnits::cpuOnly ? MLComputeUnits::cpuOnly
                                                                  : MLComputeUnits::cpuAndGPU);
  if (units == MLComputeUnits::cpuOnly || units == MLComputeUnits::cpuAndGPU) return units;
  throw AsrModelsError::loadingFailed(
      "Tamsic-2.5 supports the GPU encoder or CPU-only diagnostics; ANE encoder parity is not "
      "validated. Use encoderComputeUnits: .cpuAndGPU.");
}

std::set<std::string> AsrModels::getRequiredModels(AsrModelVersion version,
                                                   ParakeetEncoderPrecision precision) {
  namespace ASR = ModelNames::ASR;
  // The default serves redux, ultra, tamsic2, tamsic25, velm3 and velm3Clean: four files, with the
  // v3 joint network.
  switch (version) {
    case AsrModelVersion::v2:
      return ASR::requiredModels();
    case AsrModelVersion::v3:
      return ASR::requiredModelsV3(precision);
    case AsrModelVersion::tdtCtc110m:
      return ASR::requiredModelsFused();
    case AsrModelVersion::tdtJa:
      return ModelNames::TDTJa::requiredModels();
    default:
      return {std::string(ASR::preprocessorFile), std::string(ASR::encoderFile),
              std::string(ASR::decoderFile), std::string(ASR::jointV3File)};
  }
}

platform::MLModelConfiguration AsrModels::defaultConfiguration() {
  return MLModelConfigurationUtils::defaultConfiguration(MLComputeUnits::cpuAndNeuralEngine);
}

platform::MLModelConfiguration AsrModels::optimizedConfiguration(bool enableFP16) {
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = platform::environmentValue("CI")
                                   ? MLComputeUnits::cpuOnly
                                   : MLComputeUnits::cpuAndNeuralEngine;
  configuration.allowLowPrecisionAccumulationOnGPU = enableFP16;
  return configuration;
}

// Each call makes its own object, so changing one caller's options does not affect another's.
std::shared_ptr<platform::MLPredictionOptions> AsrModels::optimizedPredictionOptions() {
  return std::make_shared<platform::MLPredictionOptions>();
}

}  // namespace sonarelle
