// Scripted stand-ins for the online diarizer's two models, driven by the audio they receive.
//
// A "voice" is a constant sample level. The segmentation model averages each frame's 270 samples
// (one frame step at 16 kHz) and scores the powerset class of the voice it finds there: voice A
// is local speaker 0, voice B speaker 1, voice C speaker 2, and kBothAB (A and B at once) class 4.
// The embedding model looks at the frames its mask selects in waveform row 0 and returns
// 5 × the normalised mask-weighted count of voices on axes 0 (A), 1 (B) and 2 (C), so each voice
// has its own direction and a mask mixing voices mixes directions.
#pragma once

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ModelRuntime/MLFeatureDescription.h"
#include "ModelRuntime/MLModelDescription.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "ModelRuntimeTestSupport/MLModelDouble.h"

namespace sonarelle::testing {

inline constexpr float kVoiceA = 0.25f;
inline constexpr float kVoiceB = -0.25f;
inline constexpr float kVoiceC = 0.125f;
inline constexpr float kBothAB = 0.5f;
inline constexpr int kFrames = 589;
inline constexpr int kFrameSamples = 270;
inline constexpr int kSampleRate = 16000;

// The powerset class of a frame whose samples average `level`.
inline int classOf(double level) {
  const auto near = [level](float voice) { return std::fabs(level - voice) < 0.01; };
  if (near(kVoiceA)) return 1;
  if (near(kVoiceB)) return 2;
  if (near(kVoiceC)) return 3;
  if (near(kBothAB)) return 4;
  return 0;
}

// Mean level of frame f of a 160,000-sample row.
inline double frameLevel(const std::vector<double>& row, int frame) {
  double sum = 0;
  for (int i = 0; i < kFrameSamples; ++i) sum += row[frame * kFrameSamples + i];
  return sum / kFrameSamples;
}

inline platform::MLFeatureDescription arrayDescription(const std::string& name,
                                                       std::vector<int> shape) {
  return platform::multiArrayDescription(name, std::move(shape));
}

// Audio built from stretches of voices.
struct Stretch {
  float level;
  double start;  // seconds
  double end;    // seconds
};

inline std::vector<float> speech(double seconds, const std::vector<Stretch>& stretches) {
  std::vector<float> samples(static_cast<size_t>(std::llround(seconds * kSampleRate)), 0.0f);
  for (const Stretch& stretch : stretches) {
    const auto begin = static_cast<size_t>(std::llround(stretch.start * kSampleRate));
    const auto end = std::min(samples.size(), static_cast<size_t>(std::llround(stretch.end * kSampleRate)));
    for (size_t i = begin; i < end; ++i) samples[i] = stretch.level;
  }
  return samples;
}

// One recorded prediction: the first input row of each named input, in row-major order.
using RecordedInputs = std::map<std::string, std::vector<double>>;

// A model double that records the first row of the named inputs of every call.
class RecordingModel : public platform::MLModelDouble {
 public:
  RecordingModel(platform::MLModelDescription description, std::vector<std::string> recorded)
      : MLModelDouble(std::move(description)), recorded_(std::move(recorded)) {}

  std::vector<RecordedInputs> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

  // The first row of `name`: its elements up to the size of the last dimension.
  static std::vector<double> firstRow(const platform::MLFeatureProvider& input,
                                      const std::string& name) {
    auto array = input.featureValue(name)->multiArrayValue();
    std::vector<double> values = platform::valuesOf(*array);
    values.resize(array->shape().back());
    return values;
  }

 protected:
  void record(const platform::MLFeatureProvider& input) {
    RecordedInputs inputs;
    for (const std::string& name : recorded_) inputs[name] = firstRow(input, name);
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(inputs));
  }

 private:
  std::vector<std::string> recorded_;
  mutable std::mutex mutex_;
  std::vector<RecordedInputs> calls_;
};

// [1, 1, 160000] "audio" → [1, frames, 7] "segments", one-hot scores of each frame's voice.
class VoiceSegmentationModel : public RecordingModel {
 public:
  explicit VoiceSegmentationModel(int frames = kFrames)
      : RecordingModel(description(frames), {"audio"}) {
    setHandler([this, frames](const Call& call) {
      record(call.input);
      return outputsFor(call.input, frames);
    });
  }

  // The "segments" output for an input.
  static std::map<std::string, platform::MLFeatureValue> outputsFor(
      const platform::MLFeatureProvider& input, int frames = kFrames) {
    const std::vector<double> audio = firstRow(input, "audio");
    auto scores =
        platform::MLMultiArray::make({1, frames, 7}, platform::MLMultiArrayDataType::float32);
    for (int f = 0; f < frames; ++f) (*scores)[{0, f, classOf(frameLevel(audio, f))}] = 1.0;
    return {{"segments", platform::MLFeatureValue(scores)}};
  }

  static platform::MLModelDescription description(int frames) {
    platform::MLModelDescription description;
    description.inputDescriptionsByName["audio"] = arrayDescription("audio", {1, 1, 160000});
    description.outputDescriptionsByName["segments"] =
        arrayDescription("segments", {1, frames, 7});
    return description;
  }
};

// [3, 160000] "waveform" + [3, F] "mask" → [1, 256] "embedding" from the masked voices.
class VoiceEmbeddingModel : public RecordingModel {
 public:
  VoiceEmbeddingModel() : RecordingModel(description(), {"waveform", "mask"}) {
    setHandler([this](const Call& call) {
      record(call.input);
      const std::vector<double> audio = firstRow(call.input, "waveform");
      const std::vector<double> mask = firstRow(call.input, "mask");
      std::vector<double> voices(3, 0.0);
      for (size_t f = 0; f < mask.size() && f < static_cast<size_t>(kFrames); ++f) {
        const int voiceClass = classOf(frameLevel(audio, static_cast<int>(f)));
        if (voiceClass >= 1 && voiceClass <= 3) voices[voiceClass - 1] += mask[f];
      }
      const double norm = std::hypot(voices[0], voices[1], voices[2]);
      auto embedding =
          platform::MLMultiArray::make({1, 256}, platform::MLMultiArrayDataType::float32);
      for (int axis = 0; axis < 3 && norm > 0; ++axis) (*embedding)[axis] = 5 * voices[axis] / norm;
      return std::map<std::string, platform::MLFeatureValue>{
          {"embedding", platform::MLFeatureValue(embedding)}};
    });
  }

  static platform::MLModelDescription description() {
    platform::MLModelDescription description;
    description.inputDescriptionsByName["waveform"] = arrayDescription("waveform", {3, 160000});
    description.inputDescriptionsByName["mask"] = arrayDescription("mask", {3, kFrames});
    description.outputDescriptionsByName["embedding"] = arrayDescription("embedding", {1, 256});
    return description;
  }
};

}  // namespace sonarelle::testing
