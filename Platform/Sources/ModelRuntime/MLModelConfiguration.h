// MLModelConfiguration holds the settings a model is loaded with. Components share one by
// reference (std::shared_ptr) and read it back; a model keeps its own copy from load time.
// On this platform every compute unit choice runs on the CPU: the value is kept so it can be
// logged and checked.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The processors a model may use, with the fixed raw values. Any other raw value can be stored
// (static_cast from int) and reads back unchanged.
enum class MLComputeUnits : int {
  cpuOnly = 0,
  cpuAndGPU = 1,
  all = 2,
  cpuAndNeuralEngine = 3,
};

struct MLModelConfiguration {
  MLComputeUnits computeUnits = MLComputeUnits::all;
  bool allowLowPrecisionAccumulationOnGPU = false;
  // The function of a multi-function model to load; nothing loads the model's default function.
  std::optional<std::string> functionName;
};

}  // namespace platform
