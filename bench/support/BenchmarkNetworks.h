// Pieces the benchmarks of builder-made networks share: random weights that count themselves,
// name joining, and the process's memory figures.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "ModelRuntime/Builder/ModelBuilder.h"

namespace benchmark_support {

// kB of one field of /proc/self/status ("VmHWM:" the resident high-water mark, "VmRSS:" the
// current resident memory); -1 when it is missing.
inline long statusKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return -1;
}

// a + b, spelled so that g++ 12 raises no false -Wrestrict warning.
inline std::string join(std::string a, const std::string& b) { return a.append(b); }

// Uniform random weights of one network, from a seed of its own so that every run writes the
// same model, with the count of parameters made so far.
struct RandomWeights {
  RandomWeights(platform::mil::ModelFunctionBuilder& function, unsigned seed) : f(function), engine(seed) {}

  // A constant of `shape` with values offset ± scale.
  platform::mil::BuilderValue weight(const std::string& name, const platform::mil::Shape& shape,
                                     float scale, float offset = 0) {
    platform::mil::Tensor t = platform::mil::Tensor::zeros(platform::mil::DataType::fp32, shape);
    std::uniform_real_distribution<float> u(-scale, scale);
    for (int64_t i = 0; i < t.count(); ++i) t.f32()[i] = offset + u(engine);
    parameters += t.count();
    return f.constant(t, name);
  }

  platform::mil::ModelFunctionBuilder& f;
  std::mt19937 engine;
  long parameters = 0;
};

}  // namespace benchmark_support
