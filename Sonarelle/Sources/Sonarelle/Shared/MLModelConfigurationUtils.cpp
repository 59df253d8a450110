/*
 * Supplies default model settings, printable compute unit names and the default models path. The
 * functions keep no state and can be called in any order.
 */
#include "Shared/MLModelConfigurationUtils.h"

#include <string>

#include "Foundation/Directories.h"

namespace sonarelle::MLModelConfigurationUtils {

// Settings not assigned here keep the values of a newly constructed configuration.
platform::MLModelConfiguration defaultConfiguration(platform::MLComputeUnits computeUnits) {
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  return configuration;
}

std::optional<std::string_view> computeUnitsName(platform::MLComputeUnits computeUnits) {
  switch (computeUnits) {
    case platform::MLComputeUnits::cpuOnly: return "cpuOnly";
    case platform::MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case platform::MLComputeUnits::all: return "all";
    case platform::MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
  }
  // Reached only by a value outside the cases above, since each of them returns.
  return std::nullopt;
}

std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo) {
  std::filesystem::path directory =
      platform::applicationSupportDirectory() / "Sonarelle" / "Models";
  // Appended as a child of Models; without a repository the shared parent is returned.
  if (repo) directory /= std::string(repo->folderName());
  return directory;
}

}  // namespace sonarelle::MLModelConfigurationUtils
