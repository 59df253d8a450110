// The realistic TDT front end of the benchmarks: a log-mel preprocessor and a Conformer-style
// encoder with the function set of a v3 model, written with the model builder, and espeak-ng
// speech to feed them.
//
//   preprocessor  "audio_signal" [1, 240000], "audio_length" → "mel" [1, 128, 1501], "mel_length":
//                 centred frames (256 zeros each side) of n_fft 512, hop 160 through a fixed
//                 convolution with the Hann-windowed (400) DFT basis, power, a 128-band mel
//                 matrix, log, and per-band normalisation over the window
//   encoder       "mel", "mel_length" → "encoder" [1, 1024, T], "encoder_length": three stride-2
//                 3×3 convolutions of 256 channels (the last two depthwise then pointwise), a
//                 linear to 512, 12 Conformer blocks (half-step feed-forward 512 → 2,048 with SiLU,
//                 8-head self-attention, convolution module: pointwise 512 → 1,024 and GLU,
//                 depthwise kernel 9, batch norm, SiLU, pointwise; second half-step feed-forward;
//                 layer norm), a linear to 1,024. Its weights are stored Float16 and shared by
//                 every function.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ModelRuntime/Builder/ModelBuilder.h"
#include "ModelRuntime/MLModel.h"
#include "TdtBenchNetworks.h"

namespace tdtbench {

namespace fs = std::filesystem;
using platform::mil::BuilderValue;
using platform::mil::ModelFunctionBuilder;
using platform::mil::Shape;

inline constexpr int kWindowSamples = 240000;
inline constexpr int kFft = 512;
inline constexpr int kWindowLength = 400;
inline constexpr int kHop = 160;
inline constexpr int kBins = kFft / 2 + 1;
inline constexpr int kMelBands = 128;
inline constexpr int kMelFrames = kWindowSamples / kHop + 1;  // 1,501
inline constexpr int kChannels = 256;
inline constexpr int kModel = 512;
inline constexpr int kFeedForward = 2048;
inline constexpr int kHeads = 8;
inline constexpr int kBlocks = 12;
inline constexpr int kKernel = 9;

// The encoder's parameters: seeded, rounded to Float16, made once per name so that both functions
// share them, and written as raw Float32 files with an index of names and shapes.
class Parameters {
 public:
  explicit Parameters(fs::path directory) : directory_(std::move(directory)) {
    fs::create_directories(directory_ / "params");
  }
  ~Parameters() {
    std::ofstream index(directory_ / "params.txt");
    for (const auto& line : index_) index << line << "\n";
  }

  BuilderValue weight(ModelFunctionBuilder& f, const std::string& name, const Shape& shape, float scale,
                      float offset = 0) {
    auto found = values_.find(name);
    if (found == values_.end()) {
      std::size_t count = 1;
      for (int64_t d : shape) count *= static_cast<std::size_t>(d);
      std::vector<float> values = uniform(engine_, count, scale);
      for (float& v : values) v = asHalf(v + offset);
      found = values_.emplace(name, std::move(values)).first;
      std::ofstream out(directory_ / "params" / std::string(name).append(".bin"), std::ios::binary);
      out.write(reinterpret_cast<const char*>(found->second.data()),
                static_cast<std::streamsize>(found->second.size() * sizeof(float)));
      std::string line = name;
      for (int64_t d : shape) line.append(" ").append(std::to_string(d));
      index_.push_back(line);
      count_ += static_cast<long>(count);
    }
    // Stored as Float16; the cast of a constant is folded when the model loads.
    return cast(f, halfConstant(f, shape, found->second, name), "fp32");
  }

  long count() const { return count_; }

 private:
  fs::path directory_;
  std::mt19937 engine_{31};
  std::map<std::string, std::vector<float>> values_;
  std::vector<std::string> index_;
  long count_ = 0;
};


// Multiply-adds × 2 of the encoder on `melFrames` frames.
double encoderFlops(int melFrames);
// One encoder function on `melFrames` mel frames, its weights from `p`.
void addEncoderFunction(ModelFunctionBuilder& f, Parameters& p, int melFrames);
void writePreprocessor(const fs::path& path);
// About 30 s of speech from espeak-ng at 16 kHz, written into `work` first.
std::vector<float> speech(const fs::path& work);

// A model on the CPU with at most `threads` threads, its function `function` when given.
std::shared_ptr<platform::MLModel> loadOnCpu(const fs::path& path, int threads,
                                             const std::optional<std::string>& function = std::nullopt);

}  // namespace tdtbench
