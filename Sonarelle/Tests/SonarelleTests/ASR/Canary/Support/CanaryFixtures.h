// Builder-made Canary models whose tokens follow from the audio, for the tests of the model set,
// the window decoder, the manager and the keyword booster.
//
// Audio comes in 2,560-sample blocks (160 ms); block g at level (k + 0.5) / 16384 speaks token k
// (canaryTokenAudio). A 15 s window holds 94 blocks and the 192,000-sample hop is 75 blocks, so
// overlapping windows share whole tokens.
//   preprocessor "audio_signal" [1, 240000], "audio_length" Int32 [1] → "processed" [1, 128, 1501]
//                (frame f, every bin: the mean of samples 160 f … 160 f + 159), "processed_length"
//                Int32 [1] = ⌈n / 160⌉
//   encoder      "features" [1, 128, 1501], "features_length" → "encoder" [1, 1024, 188] (frame t
//                is processed frame 8 t in every channel), "encoder_length" = ⌈length / 8⌉
//   decoder      "input_ids" Int32 [1, L], "decoder_mask" [1, L], "encoder_embeddings"
//                [1, 188, 1024], "encoder_mask" [1, 188] → "decoder" [1, L, 1024]: row p's
//                channel 0 is encoder frame 2 (p − 9), channel 1 is 1 − its mask (1 outside)
//   projection   "hidden" [1, 1024] → "logits" [1, 16384] peaking at ⌊16384 · h0⌋, the end
//                token 3 winning when h1 = 1
// So a window of n samples emits ⌈⌈⌈n / 160⌉ / 8⌉ / 2⌉ tokens (at least one), then the end token;
// silence speaks token 0, a "<|…|>" special that detokenises to nothing.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ASR/Canary/CanaryModels.h"
#include "ASR/Canary/CanaryPrecision.h"
#include "ModelRuntime/MLModel.h"

namespace sonarelle::testing {

inline constexpr int kCanaryBlockSamples = 2560;
inline constexpr int kCanaryWindowBlocks = 94;  // tokens of a full window

// The sample level that speaks token k.
float canaryTokenLevel(int token);
// One 2,560-sample block per token.
std::vector<float> canaryTokenAudio(const std::vector<int>& tokens);
// The text of tokens k ≥ 5: "w<k>" joined with spaces.
std::string canaryTokenText(const std::vector<int>& tokens);

// "vocab.json" keyed by decimal ids: 0 "<|nospeech|>", 1 "<|unk|>", 2 "<|pad|>", 3
// "<|endoftext|>", 4 "<|startoftranscript|>", then "▁w<k>" up to 16383.
std::string canaryVocabularyJson();

struct CanaryDecoderOptions {
  int length = 128;  // L, declared as the "input_ids" shape
};

// Each writes one model; `path` ends in ".mlmodelc" or ".mlpackage".
void writeCanaryPreprocessor(const std::filesystem::path& path);
void writeCanaryEncoder(const std::filesystem::path& path);
void writeCanaryDecoder(const std::filesystem::path& path, const CanaryDecoderOptions& options = {});
void writeCanaryProjection(const std::filesystem::path& path);

struct CanaryFolderOptions {
  bool asPackages = false;
  CanaryDecoderOptions decoder;
};

// Writes a precision's five files into `folder`.
void writeCanaryFolder(const std::filesystem::path& folder, CanaryPrecision precision,
                       const CanaryFolderOptions& options = {});
// The four fixture models (L = 128) and the vocabulary, written once per process and loaded
// from there on every call (copies of one record).
CanaryModels canaryFixtureModels();

// A model that answers like the one it wraps and records, per call, every value of the inputs
// named; `description` replaces the wrapped model's when given.
class CanaryInputRecorder : public platform::MLModel {
 public:
  using Call = std::map<std::string, std::vector<double>>;
  CanaryInputRecorder(std::shared_ptr<platform::MLModel> inner, std::vector<std::string> names,
                      std::optional<platform::MLModelDescription> description = std::nullopt);
  std::vector<Call> calls() const;

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(const platform::MLFeatureProvider& input,
                                                       platform::MLState* state,
                                                       const platform::MLPredictionOptions& options) override;

 private:
  std::shared_ptr<platform::MLModel> inner_;
  std::vector<std::string> names_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace sonarelle::testing
