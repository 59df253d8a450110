// What the voice activity tests share: a fixture model in a temporary folder, a manager around
// it, the probabilities of a result list, and the text of the error an operation throws.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/Error.h"
#include "ModelRuntime/MLModel.h"
#include "TemporaryDirectory.h"
#include "VAD/VadConfig.h"
#include "VAD/VadManager.h"
#include "VAD/VadResult.h"
#include "VadFixtureModels.h"

namespace sonarelle::testing {

// The fixture model of `options`, written into `folder` and loaded on the CPU.
inline std::shared_ptr<platform::MLModel> recurrentFixture(const platform::testing::TemporaryDirectory& folder,
                                                          const RecurrentVadFixtureOptions& options = {}) {
  static int serial = 0;
  return loadRecurrentVadModel(
      writeRecurrentVadModel(folder / ("vad-" + std::to_string(serial++) + ".mlmodelc"), options));
}

inline VadConfig cpuConfig(float threshold = 0.85f) {
  return VadConfig{threshold, false, platform::MLComputeUnits::cpuOnly};
}

inline std::vector<float> probabilitiesOf(const std::vector<VadResult>& results) {
  std::vector<float> probabilities;
  for (const VadResult& result : results) probabilities.push_back(result.probability());
  return probabilities;
}

// The description of the platform::Error `operation` throws; "no error" when it returns.
inline std::string errorText(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const platform::Error& error) {
    return error.errorDescription();
  }
  return "no error";
}

}  // namespace sonarelle::testing
