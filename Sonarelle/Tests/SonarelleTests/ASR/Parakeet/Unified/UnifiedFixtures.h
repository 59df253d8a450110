// The unified recognisers' test models: scripted networks behind stand-in model files, swapped in
// by a load hook, whose tokens follow from tone bursts in otherwise silent audio.
//   encoder  "mel" [1, 128, F], "mel_length" → "encoder" [1, 4, F / 8], "encoder_length" =
//            "mel_length" / 8. Channel 0 is 1 for a loud frame: the median over its eight mel
//            frames of the loudest normalised bin exceeds 1 (a burst is loud against the
//            silence it is normalised with); channel 2 is the prompt id seen, −1 without one.
//   decoder  "decoder" [1, 2, 1] (channel 0 the fed token), "h_out" = "h_in" + 1, "c_out" =
//            "c_in" + 1.
//   joint    loud and fed ≠ word → word ("▁word", p 0.75); quiet and fed = word → suffix ("s",
//            p 0.25); otherwise blank (p 1). "token_prob" is optional.
// So each burst of whole encoder frames reads "▁word" at its first frame and "s" at the frame
// after it: n bursts give "words words …".
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ASR/Parakeet/AsrTypes.h"
#include "ASR/Parakeet/Unified/UnifiedConfig.h"
#include "ASR/Parakeet/Unified/UnifiedEncoderPrecision.h"
#include "MediaIO/AVAudioFormat.h"
#include "MediaIO/AVAudioPCMBuffer.h"
#include "ModelRuntime/MLFeatureValue.h"
#include "ModelRuntime/MLModelConfiguration.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntimeTestSupport/MLModelDouble.h"
#include "ModelRuntimeTestSupport/ScopedModelLoadHook.h"
#include "Numerics/Float16.h"
#include "SlidingWindowTestSupport.h"
#include "TdtModelSetRepositories.h"

namespace sonarelle::testing {

inline constexpr int kUnifiedWord = 5;
inline constexpr int kUnifiedSuffix = 6;
inline constexpr int kUnifiedBlank = 1024;
inline constexpr int kFrameSamples = 1280;

// The catalogue's English layout with `chunk` and `right` frames.
inline UnifiedConfig englishConfig(int chunk, int right, bool seamTimingRealignment = true) {
  return UnifiedConfig(70, chunk, right, 16000, 1280, 128, 2, 640, std::nullopt, 10, seamTimingRealignment,
                       UnifiedModelFamily::parakeetEnglish());
}

// Silence of `frames` encoder frames with a 1 kHz tone over each burst's frames [start, start + length).
inline std::vector<float> burstAudio(int frames, const std::vector<std::pair<int, int>>& bursts) {
  std::vector<float> samples(static_cast<std::size_t>(frames) * kFrameSamples, 0.0f);
  for (const auto& [start, length] : bursts) {
    for (int n = start * kFrameSamples; n < (start + length) * kFrameSamples && n < static_cast<int>(samples.size()); ++n) {
      samples[static_cast<std::size_t>(n)] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * n / 16000.0));
    }
  }
  return samples;
}

// The ids and pieces of the fixture vocabulary.
inline std::map<int, std::string> unifiedVocabulary() {
  return {{0, "\u2581the"}, {1, "\u2581a"}, {5, "\u2581word"}, {6, "s"}, {7, "\u2581Word"}};
}

// Stand-in files for every model name of the English and multilingual families (all encoder
// contexts, both precisions, offline), the vocabulary and the metadata, into `folder`.
inline void writeUnifiedFolder(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::vector<std::string> names;
  for (const char* prefix : {"parakeet_unified", "nemotron_unified"}) {
    const std::string p = prefix;
    for (const char* suffix : {"70_13_13", "70_7_7", "70_2_2", "70_7_1"}) {
      names.push_back(p + "_encoder_streaming_" + suffix + "_int8.mlmodelc");
      names.push_back(p + "_encoder_streaming_" + suffix + ".mlmodelc");
    }
    names.push_back(p + "_encoder_int8.mlmodelc");
    names.push_back(p + "_encoder.mlmodelc");
    names.push_back(p + "_decoder.mlmodelc");
    names.push_back(p + "_joint_decision_single_step.mlmodelc");
  }
  for (const std::string& name : names) writeFixtureStandInModel(folder / name);
  std::string json = "{";
  for (const auto& [id, piece] : unifiedVocabulary()) {
    if (json.size() > 1) json += ", ";
    json += "\"";
    json += std::to_string(id);
    json += "\": \"";
    json += piece;
    json += "\"";
  }
  std::ofstream(folder / "vocab.json") << json << "}";
  std::ofstream(folder / "metadata.json") << "{}";  // published beside the models; never read
}

// A gate the encoder waits at while it is closed.
class EncoderGate {
 public:
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  void awaitWaiting(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int waiting_ = 0;
};

// The three scripted networks and the hook that hands them out; records each load and what the
// encoder saw.
class UnifiedNetworks {
 public:
  struct Load {
    std::string file;
    platform::MLComputeUnits units;
  };
  struct EncoderCall {
    int melFrames = 0;
    int melLength = 0;
    std::optional<int> promptId;
    std::vector<int> loudFrames;  // local frames
  };

  UnifiedNetworks() {
    encoder->setHandler([this](const platform::MLModelDouble::Call& call) { return encode(call); });
    decoder->setHandler([this](const platform::MLModelDouble::Call& call) { return predictNext(call); });
    joint->setHandler([this](const platform::MLModelDouble::Call& call) { return decide(call); });
  }

  std::vector<Load> loads() const {
    std::lock_guard lock(mutex_);
    return loads_;
  }
  std::vector<EncoderCall> encoderCalls() const {
    std::lock_guard lock(mutex_);
    return encoderCalls_;
  }
  int jointCalls() const { return joint->predictionCount(); }

  std::shared_ptr<platform::MLModelDouble> encoder = std::make_shared<platform::MLModelDouble>();
  std::shared_ptr<platform::MLModelDouble> decoder = std::make_shared<platform::MLModelDouble>();
  std::shared_ptr<platform::MLModelDouble> joint = std::make_shared<platform::MLModelDouble>();
  EncoderGate gate;

  // Contract breaks, set before the calls they affect.
  std::atomic<bool> withTokenProb{true};
  std::atomic<bool> float16Encoder{false};
  std::atomic<bool> float16Prob{false};
  std::atomic<bool> withoutEncoderLength{false};
  std::atomic<bool> rank2Encoder{false};
  std::atomic<int> encoderLengthShift{0};  // added to "encoder_length"
  std::atomic<bool> withoutTokenId{false};
  std::atomic<bool> withoutHOut{false};
  std::atomic<float> wordProb{0.75f};
  // Loud frames of the encoder call numbered `shiftedCall` (from 1) move `shiftFrames` later.
  std::atomic<int> shiftedCall{0};
  std::atomic<int> shiftFrames{0};
  std::set<int> failingEncoderCalls;  // 1-based, guarded by the test's own sequencing
  std::set<std::string> failingLoads;  // file names whose load throws

 private:
  using Outputs = std::map<std::string, platform::MLFeatureValue>;
  using ArrayPtr = std::shared_ptr<platform::MLMultiArray>;

  static ArrayPtr plusOne(const platform::MLMultiArray& state) {
    auto next = platform::MLMultiArray::make(state.shape(), platform::MLMultiArrayDataType::float32);
    float* out = static_cast<float*>(next->dataPointer());
    for (int i = 0; i < state.count(); ++i) out[i] = static_cast<float>(state[i] + 1);
    return next;
  }

  Outputs encode(const platform::MLModelDouble::Call& call) {
    int callNumber = 0;
    {
      std::lock_guard lock(mutex_);
      callNumber = ++encoderCallCount_;
    }
    gate.pass();
    if (failingEncoderCalls.count(callNumber) > 0) throw ASRError::processingFailed("encoder failed");
    const auto mel = call.input.featureValue("mel")->multiArrayValue();
    const int bands = mel->shape()[1];
    const int melFrames = mel->shape()[2];
    const int melLength = static_cast<int>(std::as_const(*call.input.featureValue("mel_length")->multiArrayValue())[0]);
    EncoderCall record{melFrames, melLength, std::nullopt, {}};
    if (const auto prompt = call.input.featureValue("prompt_id")) {
      record.promptId = static_cast<int>(std::as_const(*prompt->multiArrayValue())[0]);
    }
    const int frames = melFrames / 8;
    const int shift = callNumber == shiftedCall ? shiftFrames.load() : 0;
    const float* values = static_cast<const float*>(mel->dataPointer());
    std::vector<float> loud(static_cast<std::size_t>(frames), 0.0f);
    for (int t = 0; t < frames; ++t) {
      std::vector<float> peaks;
      for (int k = 0; k < 8; ++k) {
        float peak = -1e9f;
        for (int b = 0; b < bands; ++b) peak = std::max(peak, values[static_cast<std::size_t>(b) * melFrames + 8 * t + k]);
        peaks.push_back(peak);
      }
      std::sort(peaks.begin(), peaks.end());
      if ((peaks[3] + peaks[4]) / 2 > 1.0f && t + shift < frames) {
        loud[static_cast<std::size_t>(t + shift)] = 1.0f;
        record.loudFrames.push_back(t + shift);
      }
    }
    {
      std::lock_guard lock(mutex_);
      encoderCalls_.push_back(record);
    }
    ArrayPtr encoded;
    if (rank2Encoder) {
      encoded = platform::MLMultiArray::make({4, frames}, platform::MLMultiArrayDataType::float32);
    } else {
      encoded = platform::MLMultiArray::make(
          {1, 4, frames}, float16Encoder ? platform::MLMultiArrayDataType::float16 : platform::MLMultiArrayDataType::float32);
      for (int t = 0; t < frames; ++t) {
        (*encoded)[{0, 0, t}] = loud[static_cast<std::size_t>(t)];
        (*encoded)[{0, 2, t}] = record.promptId ? *record.promptId : -1;
      }
    }
    Outputs outputs{{"encoder", platform::MLFeatureValue(encoded)}};
    if (!withoutEncoderLength) {
      auto length = platform::MLMultiArray::make({1}, platform::MLMultiArrayDataType::int32);
      (*length)[0] = melLength / 8 + encoderLengthShift;
      outputs.emplace("encoder_length", platform::MLFeatureValue(length));
    }
    return outputs;
  }

  Outputs predictNext(const platform::MLModelDouble::Call& call) {
    const int fed = static_cast<int>(std::as_const(*call.input.featureValue("targets")->multiArrayValue())[0]);
    auto prediction = platform::MLMultiArray::make({1, 2, 1}, platform::MLMultiArrayDataType::float32);
    (*prediction)[0] = fed;
    Outputs outputs{{"decoder", platform::MLFeatureValue(prediction)},
                    {"c_out", platform::MLFeatureValue(plusOne(*call.input.featureValue("c_in")->multiArrayValue()))}};
    if (!withoutHOut) {
      outputs.emplace("h_out", platform::MLFeatureValue(plusOne(*call.input.featureValue("h_in")->multiArrayValue())));
    }
    return outputs;
  }

  Outputs decide(const platform::MLModelDouble::Call& call) {
    const bool loud = std::as_const(*call.input.featureValue("encoder_step")->multiArrayValue())[0] > 0.5;
    const int fed = static_cast<int>(std::as_const(*call.input.featureValue("decoder_step")->multiArrayValue())[0]);
    int token = kUnifiedBlank;
    float prob = 1.0f;
    if (loud && fed != kUnifiedWord) {
      token = kUnifiedWord;
      prob = wordProb;
    } else if (!loud && fed == kUnifiedWord) {
      token = kUnifiedSuffix;
      prob = 0.25f;
    }
    auto id = platform::MLMultiArray::make({1, 1, 1}, platform::MLMultiArrayDataType::int32);
    (*id)[0] = token;
    Outputs outputs;
    if (!withoutTokenId) outputs.emplace("token_id", platform::MLFeatureValue(id));
    if (withTokenProb) {
      auto p = platform::MLMultiArray::make(
          {1, 1, 1}, float16Prob ? platform::MLMultiArrayDataType::float16 : platform::MLMultiArrayDataType::float32);
      (*p)[0] = prob;
      outputs.emplace("token_prob", platform::MLFeatureValue(p));
    }
    return outputs;
  }

  mutable std::mutex mutex_;
  std::vector<Load> loads_;
  std::vector<EncoderCall> encoderCalls_;
  int encoderCallCount_ = 0;

 public:
  platform::ScopedModelLoadHook hook{[this](std::shared_ptr<platform::MLModel> model, const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    {
      std::lock_guard lock(mutex_);
      loads_.push_back({name, model->configuration().computeUnits});
    }
    if (failingLoads.count(name) > 0) throw ASRError::processingFailed("cannot load " + name);
    if (name.find("_encoder") != std::string::npos) return std::shared_ptr<platform::MLModel>(encoder);
    if (name.find("_decoder.") != std::string::npos) return std::shared_ptr<platform::MLModel>(decoder);
    if (name.find("_joint_decision") != std::string::npos) return std::shared_ptr<platform::MLModel>(joint);
    return model;
  }};
};

}  // namespace sonarelle::testing
