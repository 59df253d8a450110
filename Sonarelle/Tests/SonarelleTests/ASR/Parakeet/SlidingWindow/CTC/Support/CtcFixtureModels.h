// Builder-made CTC spotting models whose log-probabilities a test can predict, and the files of a
// whole CTC model folder around them.
//
//   MelSpectrogram  "audio" [1, 240000] Float32 (variants: [240000]; Float16), "audio_length" [1]
//                   Int32 → "melspectrogram_features" [1, 1, 188] Float32: the maximum of each
//                   1,277-sample frame of the zero-padded window, and "mel_length" [1] Int32 =
//                   ⌈audio_length ÷ 1,277⌉ (a variant without it)
//   AudioEncoder    "melspectrogram_features" [1, 1, 188], "mel_length" [1] Int32, "input_1"
//                   [1, 1, 1, 1] Float16 → "ctc_head_raw_output" [1, 188, V] Float32 with
//                   logit(t, k) = −4 · (k − B + 100 · m_t)² · input_1, B = V − 1 the blank.
//                   Variants: "ctc_head_output" only; [1, V, 1, 188]; Float16; [188, V].
//
// A frame at level (B − k) ÷ 100 therefore speaks class k with probability about 0.96, and
// silence speaks the blank. ctcFixtureAudio writes such levels frame by frame.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArrayDataType.h"
#include "ModelRuntimeTestSupport/MLModelDouble.h"

namespace sonarelle::testing {

inline constexpr int kCtcFixtureFrameSamples = 1277;
inline constexpr int kCtcFixtureFrames = 188;
// 20 pieces and the blank.
inline constexpr int kCtcFixtureClasses = 21;
inline constexpr int kCtcFixtureBlank = kCtcFixtureClasses - 1;

struct CtcMelOptions {
  bool rank1Audio = false;
  bool float16Audio = false;
  bool melLengthOutput = true;
  bool package = false;  // written as a model package under the given name
};

struct CtcEncoderOptions {
  enum class Layout { rank3, rank4, rank2 };
  int classes = kCtcFixtureClasses;
  bool rawOutput = true;  // "ctc_head_raw_output"; false: "ctc_head_output"
  Layout layout = Layout::rank3;
  bool float16Output = false;
};

void writeCtcMelSpectrogram(const std::filesystem::path& model, const CtcMelOptions& options = {});
void writeCtcAudioEncoder(const std::filesystem::path& model,
                          const CtcEncoderOptions& options = {});

// The fixture tokenizer's known encodings (with the word-start marker).
struct CtcFixtureTerms {
  static inline const std::vector<int> kelso{14, 15};
  static inline const std::vector<int> orca{16, 17};
  static inline const std::vector<int> tern{18, 19};
};

// "vocab.json" of the 20 pieces: "<unk>", "▁", letters, and the merged pieces of the terms.
std::string ctcFixtureVocabularyJson();
// "tokenizer.json" over the same pieces, whose merges give CtcFixtureTerms.
std::string ctcFixtureTokenizerJson();

// Writes "MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "vocab.json" and
// "tokenizer.json" into `folder`.
void writeCtcModelFolder(const std::filesystem::path& folder, const CtcMelOptions& mel = {},
                         const CtcEncoderOptions& encoder = {});

// 16 kHz samples, 1,277 per entry of `classesPerFrame`: the level that speaks that class, 0 for
// the blank (or any id outside 0 … blank − 1). `sampleCount` cuts or zero-pads the result; by
// default it covers the frames exactly.
std::vector<float> ctcFixtureAudio(const std::vector<int>& classesPerFrame,
                                   int blankId = kCtcFixtureBlank, int sampleCount = -1);

// One input a model saw: its name, element type and shape, and its first element.
struct RecordedInput {
  std::string name;
  platform::MLMultiArrayDataType dataType;
  std::vector<int> shape;
  double firstValue = 0;
};

// A model double that forwards every prediction to `inner` and records what it was given.
class RecordingModel : public platform::MLModelDouble {
 public:
  explicit RecordingModel(std::shared_ptr<platform::MLModel> inner);
  // The array inputs of every call so far, one list per call in the order calls began.
  std::vector<std::vector<RecordedInput>> calls() const;

 private:
  std::shared_ptr<platform::MLModel> inner_;
  mutable std::mutex mutex_;
  std::vector<std::vector<RecordedInput>> calls_;
};

}  // namespace sonarelle::testing
