// MLModelConfigurationUtils gives the model configuration and the models directory that engines
// use when their caller names none.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "ModelNames/Repo.h"
#include "ModelRuntime/MLModelConfiguration.h"

namespace sonarelle::MLModelConfigurationUtils {

// A new configuration with `computeUnits` and low-precision accumulation on the GPU allowed.
platform::MLModelConfiguration defaultConfiguration(platform::MLComputeUnits computeUnits);

// The case name of `computeUnits` as log lines print it ("cpuOnly", "cpuAndGPU", "all",
// "cpuAndNeuralEngine"); none for any other raw value.
std::optional<std::string_view> computeUnitsName(platform::MLComputeUnits computeUnits);

// <Application Support>/Sonarelle/Models, followed by the repository's folder name when one is
// given.
std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo = std::nullopt);

}  // namespace sonarelle::MLModelConfigurationUtils
