// Builder-made TDT models whose outputs follow from a token plan (TdtPlan.h), written as real
// compiled model directories, and a writer of whole model-set folders per version and encoder
// precision. The front end passes the first sample of every encoder frame through to the encoder
// output, so planned audio decodes to exactly its plan:
//
//   preprocessor  "audio_signal" Float32 [1, S], "audio_length" Int32 [1]
//                 → "mel" Float32 [1, 2, S/160 + 1]: both bins hold sample 160·m of the audio
//                   followed by 160 padding zeros; "mel_length" Int32 [1] = audio_length/160 + 1
//   encoder       "mel" Float32 [1, 2, M], "mel_length" Int32 [1]
//                 → "encoder" Float32 [1, W, (M + 7)/8] (or [1, T, W]): channel 0 is mel frame
//                   8·t, channel 1 is t, the rest 0; "encoder_length" = (mel_length + 7)/8
//   fused         "audio_signal", "audio_length" → "encoder", "encoder_length" (tdtCtc110m)
//   prediction    "targets" Int32 [1, 1], "target_length" Int32 [1], "h_in", "c_in" Float32
//                 [layers, 1, 640] → "decoder" Float32 [1, 640, 1] (or [1, 1, 640]): element 0
//                 the fed token, element 1 h_in[0] + 1, the rest 0; "h_out" = h_in + 1 (so h
//                 counts the prediction steps of a fresh state); "c_out" = c_in
//   joint         "encoder_step" Float32 [1, W, 1], "decoder_step" Float32 [1, 640, 1]
//                 → "token_id", "token_prob", "duration" (one element each): element 0 of the
//                   encoder step decoded as a plan value, or the blank (probability 1, bin 0)
//                   below 0.25 and when the label equals element 0 of the decoder step (the
//                   last fed token). With top-k, also "top_k_ids" Int32 [1, 1, K] = label + i
//                   and "top_k_logits" Float32 [1, 1, K] = −i.
//
// With a 240,000-sample window: 1,501 mel frames and 188 encoder frames.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.h"
#include "ASR/Parakeet/SlidingWindow/TDT/AsrModels.h"
#include "ModelNames/ParakeetEncoderPrecision.h"

namespace sonarelle::testing {

inline constexpr int kFixtureWindowSamples = 240000;
inline constexpr int kFixtureMelHop = 160;     // samples per mel frame
inline constexpr int kFixtureSubsampling = 8;  // mel frames per encoder frame

enum class EncoderLayout {
  hiddenMajor,  // [1, W, T]
  timeMajor,    // [1, T, W]
};

enum class ProjectionLayout {
  hiddenOnAxis1,  // [1, 640, 1]
  hiddenOnAxis2,  // [1, 1, 640]
};

enum class VocabularyFormat {
  array,   // ["piece 0", "piece 1", …]
  object,  // {"0": "piece 0", …}
};

// Mel frames of S samples, S/160 + 1 (S a multiple of 160); encoder frames of M mel frames.
int fixtureMelFrames(int windowSamples);
int fixtureEncoderFrames(int melFrames);

// One function of a multi-function encoder and the "mel" length it takes.
struct EncoderFunction {
  std::string name{};
  int melFrames = 0;
};
// "main" and "enc_15000ms" on 1,501 frames, "enc_5000ms" on 501, "enc_10000ms" on 1,001.
const std::vector<EncoderFunction>& defaultEncoderFunctions();

void writeFixturePreprocessor(const std::filesystem::path& path,
                              int windowSamples = kFixtureWindowSamples);
void writeFixtureEncoder(const std::filesystem::path& path, int width, EncoderLayout layout,
                         int melFrames = fixtureMelFrames(kFixtureWindowSamples));
// One program with a function per entry; the first is the default function.
void writeFixtureMultiFunctionEncoder(
    const std::filesystem::path& path, int width, EncoderLayout layout,
    const std::vector<EncoderFunction>& functions = defaultEncoderFunctions());
void writeFixtureFusedPreprocessor(const std::filesystem::path& path, int width = 512,
                                   EncoderLayout layout = EncoderLayout::hiddenMajor,
                                   int windowSamples = kFixtureWindowSamples);
void writeFixturePredictionNetwork(const std::filesystem::path& path, int layers,
                                   ProjectionLayout layout = ProjectionLayout::hiddenOnAxis1);
void writeFixtureJoint(const std::filesystem::path& path, int encoderWidth, int blankId,
                       int topK = 0);

// A generated vocabulary of `size` entries: defaultFixturePiece(id) for every id, except the
// chosen `pieces` (which may also lie beyond the size).
std::string defaultFixturePiece(int id);  // "▁w<id>"
std::unordered_map<int, std::string> fixtureVocabulary(
    int size, const std::map<int, std::string>& pieces = {});
// The vocabulary as a file's text; an array lists ids 0 … largest id, with "" for gaps.
std::string vocabularyJSON(const std::unordered_map<int, std::string>& vocabulary,
                           VocabularyFormat format);

struct TdtModelSetOptions {
  AsrModelVersion version = AsrModelVersion::v3;
  ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8;
  EncoderLayout encoderLayout = EncoderLayout::hiddenMajor;
  // Writes the encoder as one multi-function program with these functions; empty: a plain
  // encoder.
  std::vector<EncoderFunction> encoderFunctions{};
  ProjectionLayout projectionLayout = ProjectionLayout::hiddenOnAxis1;
  int topK = 0;  // 0: the joint has no top-k outputs
  VocabularyFormat vocabularyFormat = VocabularyFormat::array;
  std::optional<int> vocabularySize{};  // default: the version's blank id
  std::map<int, std::string> pieces{};  // chosen pieces at chosen ids
  int windowSamples = kFixtureWindowSamples;
  // The revision marker that lets the model cache take the folder as complete.
  bool writeRevisionMarker = true;
};

// The vocabulary writeTdtModelSet writes for `options`.
std::unordered_map<int, std::string> fixtureVocabulary(const TdtModelSetOptions& options);

// writeTdtModelSet writes the version's model files under their names for the precision
// ("Preprocessor.mlmodelc", the encoder unless the front end is fused, the decoder and the
// joint) and its vocabulary file into `folder` (created if needed), and returns `folder`.
std::filesystem::path writeTdtModelSet(const std::filesystem::path& folder,
                                       const TdtModelSetOptions& options = {});

// Loads a folder written with the same options on the CPU, as a model set with the generated
// vocabulary and no encoder ladder.
AsrModels loadTdtModelSet(const std::filesystem::path& folder,
                          const TdtModelSetOptions& options = {});

}  // namespace sonarelle::testing
