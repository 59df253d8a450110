// Builder-made SenseVoice models whose output follows from the audio, for the tests of the
// model set and the recogniser.
//
// Audio comes in 960-sample frames; frame t holds one level, id / 64, that names token `id`.
// The preprocessor gives "features" [1, ⌊N/960⌋, 560] whose every value of frame t is the mean of
// its 960 "waveform" values / 32768, so the level again. The encoder answers "ctc_logits"
// [1, L + 4, 64]: row 0 peaks at <|en|> for "language" 0 and at <|zh|> for 1, row 1 scores
// <|HAPPY|> 2 and <|SAD|> 1 (0 elsewhere), row 2 peaks at <|Speech|>, row 3 at the blank, and
// row 4 + t at the token of feature frame t for t < "speech_lengths", at the blank after.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ASR/SenseVoice/SenseVoiceEncoderPrecision.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"

namespace sonarelle::testing {

// Token ids of the fixture vocabulary.
namespace SenseVoiceIds {
inline constexpr int blank = 0;
inline constexpr int en = 3;
inline constexpr int zh = 4;
inline constexpr int happy = 11;
inline constexpr int sad = 12;
inline constexpr int speech = 20;
inline constexpr int emptyTag = 31;  // "<||>"
inline constexpr int hello = 32;     // "▁hello"
inline constexpr int world = 33;     // "▁world"
inline constexpr int firstWord = 34;  // "▁w34" … "▁w63"
inline constexpr int vocabularySize = 64;
}  // namespace SenseVoiceIds

// Logits of the fixed query rows (rows 1 … 3 do not depend on any input).
inline constexpr float kFixtureLanguagePeak = 8.0f;  // row 0 at <|en|> or <|zh|>
inline constexpr float kFixtureSpeechPeak = 6.0f;    // row 2 at <|Speech|>
inline constexpr float kFixtureBlankPeak = 6.0f;     // row 3 at the blank

// The 64 pieces by id: "<unk>", "<s>", "</s>", the language tags en, zh, yue, ja, ko,
// nospeech, withitn, woitn, the 9 emotion and 11 event tags in list order, "<||>", "▁hello",
// "▁world", then "▁w34" … "▁w63".
std::vector<std::string> senseVoiceFixturePieces();
// vocab.json as an array of the pieces, or as an object keyed by decimal ids.
std::string senseVoiceVocabularyArrayJson();
std::string senseVoiceVocabularyObjectJson();

// Samples that hold one 960-sample frame per token id.
std::vector<float> senseVoiceFrameAudio(const std::vector<int>& frameTokens);

struct SenseVoiceEncoderOptions {
  enum class Lengths { enumerated, ranged, defaultShapeOnly };
  Lengths lengths = Lengths::enumerated;
  // Enumerated frame counts (default 128 … 1800), or the one fixed count of defaultShapeOnly.
  std::vector<int> frameCounts = {128, 256, 512, 1024, 1800};
  bool float16Logits = false;
  bool asPackage = false;
};

// Writes the preprocessor and an encoder; `path` ends in ".mlmodelc" or ".mlpackage".
std::filesystem::path writeSenseVoicePreprocessor(const std::filesystem::path& path,
                                                  bool asPackage = false);
std::filesystem::path writeSenseVoiceEncoder(const std::filesystem::path& path,
                                             const SenseVoiceEncoderOptions& options = {});

// Writes a precision's whole file set into `folder`: preprocessor, the precision's encoder and
// vocab.json (array form unless `objectVocabulary`).
void writeSenseVoiceFolder(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision,
                           const SenseVoiceEncoderOptions& options = {},
                           bool objectVocabulary = false);

// A copy of an array as float64 with dense strides.
std::shared_ptr<platform::MLMultiArray> float64Copy(const platform::MLMultiArray& array);
// A copy of a rank-3 array as Float16 whose rows are `rowStride` elements apart, the padding
// holding `padding`.
std::shared_ptr<platform::MLMultiArray> paddedFloat16Copy(const platform::MLMultiArray& array,
                                                          int rowStride, float padding);
// A copy of a rank-3 Float32 array whose rows are `rowStride` elements apart, the padding
// holding `padding`.
std::shared_ptr<platform::MLMultiArray> paddedFloat32Copy(const platform::MLMultiArray& array,
                                                          int rowStride, float padding);

// Loads a model on the CPU.
std::shared_ptr<platform::MLModel> loadFixtureModel(const std::filesystem::path& path);

}  // namespace sonarelle::testing
