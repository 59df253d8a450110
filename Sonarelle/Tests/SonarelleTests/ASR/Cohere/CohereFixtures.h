// Fixture models and doubles for the Cohere recogniser's tests, written so a test knows the
// right answer.
//
// Encoder ("cohere_encoder.mlmodelc"): "input_features" fp32 [1, 128, 3500] and
// "feature_length" int32 [1] → "hidden_states" [1, 438, 4] whose frame e holds, in channel 0,
// the mean of mel row 0 over frames 8e … 8e + 7 (zero past 3,500) and, in channel 1, the
// feature length.
//
// Decoder (under the variant's file name): every step writes 1 at [0, 0, position_id, 0] of
// k_cache_0 and passes every other cache through; "logits" [1, 1, 16384] score 10 at
// script[Σ k_cache_0 in] and 0 elsewhere. A pipeline that carries the caches from step to step
// therefore follows the script (entry s at step s); one that does not repeats script[0].
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ASR/Cohere/CohereMelSpectrogram.h"
#include "ASR/Cohere/CoherePipeline.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArrayDataType.h"

namespace sonarelle::testing {

inline constexpr int kFixtureEncoderFrames = 438;
inline constexpr int kFixtureHiddenWidth = 4;
inline constexpr int kFixtureCacheLength = 108;

enum class EncoderKind { float32, float16, rank1 };

// Writes the fixture encoder as `directory`/cohere_encoder.mlmodelc.
void writeFixtureEncoder(const std::filesystem::path& directory, EncoderKind kind = EncoderKind::float32);

struct FixtureDecoder {
  CoherePipeline::DecoderVariant variant = CoherePipeline::DecoderVariant::v3;
  platform::MLMultiArrayDataType cacheType = platform::MLMultiArrayDataType::float16;
  int cacheLength = kFixtureCacheLength;
  // The declared length of a static "attention_mask"; the cache length when absent.
  std::optional<int> maskLength;
  // The id scored at each step; the last entry repeats for every later step.
  std::vector<int> script = {3};
};

// Writes the fixture decoder as `directory`/<the variant's file name>.
void writeFixtureDecoder(const std::filesystem::path& directory, const FixtureDecoder& decoder);

// Writes `directory`/vocab.json with `text` as it stands.
void writeVocabulary(const std::filesystem::path& directory, const std::string& text);

// The fixture vocabulary: 100 "▁Hello", 101 "▁world", 102 "<0xC3>", 103 "<0xA9>", 104 "a",
// 105 "<|en|>", 106 "▁again".
inline constexpr const char* kFixtureVocabulary =
    R"({"100": "\u2581Hello", "101": "\u2581world", "102": "<0xC3>", "103": "<0xA9>", "104": "a",)"
    R"( "105": "<|en|>", "106": "\u2581again"})";

// A script whose first nine entries (the prompt steps, whose choices are ignored) are the pad id,
// followed by `generated`.
std::vector<int> afterPrompt(const std::vector<int>& generated);

// Writes the encoder, `decoder` and `vocabulary` into `directory` and loads them as the
// decoder's variant.
CoherePipeline::LoadedModels writeAndLoadFixture(const std::filesystem::path& directory,
                                                 const FixtureDecoder& decoder,
                                                 EncoderKind encoder = EncoderKind::float32,
                                                 const std::string& vocabulary = kFixtureVocabulary);

// The front end of the tests: 16 kHz, window 400, hop 160, 128 mels over 0 … 8 kHz,
// pre-emphasis 0.97, power 2, log guard 2^-24, epsilon 1e-5.
CohereMelSpectrogram::Config fixtureMelConfig();
std::unique_ptr<CohereMelSpectrogram> fixtureMel();

// `samples` of uniform noise in ±0.5 from `seed`, the same on every run.
std::vector<float> noise(std::size_t samples, std::uint32_t seed = 12345);

// A model with the description of `inputs` only, for the probe of declared inputs.
std::shared_ptr<platform::MLModel> describedModel(
    std::map<std::string, platform::MLFeatureDescription> inputs);
// A multi-array input description.
platform::MLFeatureDescription arrayInput(
    std::vector<int> shape, platform::MLMultiArrayDataType type = platform::MLMultiArrayDataType::float16,
    platform::MLMultiArrayShapeConstraint constraint = {});

// RecordingModel passes every prediction to the model it wraps and records, per call, each
// input's shape and type, the values of the inputs named at construction, and whether each
// input is the very array the previous call returned under its name + "_out".
class RecordingModel : public platform::MLModel {
 public:
  struct Input {
    std::vector<int> shape;
    platform::MLMultiArrayDataType dataType = platform::MLMultiArrayDataType::float32;
    std::vector<double> values;  // for the recorded names only
    // The previous call's "<name>_out" array itself was handed back.
    bool handedBackFromLastCall = false;
  };
  struct Call {
    std::map<std::string, Input> inputs;
    bool asynchronous = false;
  };

  RecordingModel(std::shared_ptr<platform::MLModel> inner, std::set<std::string> recordedValues);

  std::vector<Call> calls() const;

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(const platform::MLFeatureProvider& input,
                                                       platform::MLState* state,
                                                       const platform::MLPredictionOptions& options) override;
  std::shared_ptr<platform::MLFeatureProvider> predictAsync(
      const platform::MLFeatureProvider& input, platform::MLState* state,
      const platform::MLPredictionOptions& options) override;

 private:
  std::shared_ptr<platform::MLFeatureProvider> record(const platform::MLFeatureProvider& input,
                                                      platform::MLState* state,
                                                      const platform::MLPredictionOptions& options,
                                                      bool asynchronous);

  std::shared_ptr<platform::MLModel> inner_;
  std::set<std::string> recordedValues_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  // Kept alive so that an address seen again is the same array, not a new one in its place.
  std::shared_ptr<platform::MLFeatureProvider> lastOutput_;
};

}  // namespace sonarelle::testing
