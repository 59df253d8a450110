// Builder-made Paraformer models whose output follows from the audio, for the tests of the model
// set, the recogniser and its timestamps.
//
// Audio comes in 960-sample frames: the first half holds a level id / 64 that names token `id`,
// the second half the frame's integration weight. The front end gives "features"
// [1, ⌊N/960⌋, 560] with value 0 the first half's level and value 1 the second half's (each
// half's first sample × 32768 / 32768, exact for constant halves), the rest 0. The encoder gives
// "enc_out" [1, B, 512], the first 512 values of each "speech" row; the weight model "alphas"
// [1, B], channel 1 of "enc_out"; the decoder "logits" [1, 128, 64] whose slot k < "tn" peaks at
// the token of level ac[0, k, 0] and whose later slots peak at the blank. So a token whose frames
// weigh 1 in all, on frames of one level, decodes to that level's token.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ASR/Paraformer/ParaformerModels.h"
#include "ASR/Paraformer/ParaformerPrecision.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"

namespace sonarelle::testing {

// Token ids of the fixture vocabulary.
namespace ParaformerIds {
inline constexpr int blank = 0, sos = 1, eos = 2;
inline constexpr int boundary = 3;  // "▁" alone
inline constexpr int ni = 4, hao = 5, shi = 6, jie = 7;  // "你", "好", "世", "界"
inline constexpr int hel = 8;    // "hel@@"
inline constexpr int lo = 9;     // "lo"
inline constexpr int wor = 10;   // "▁wor@@"
inline constexpr int ld = 11;    // "ld"
inline constexpr int ok = 12;    // "▁ok"
inline constexpr int go = 13;    // "▁go"
inline constexpr int unknown = 63;  // absent from the vocabulary
inline constexpr int vocabularySize = 64;
}  // namespace ParaformerIds

// One 960-sample frame: the token its level names and its integration weight.
struct ParaformerFrame {
  int token = 0;
  float weight = 0;
};
std::vector<float> paraformerFrameAudio(const std::vector<ParaformerFrame>& frames);

// The pieces by id (id 63 has none): blank, "<s>", "</s>", "▁", the ids above, then "c14" …
std::vector<std::string> paraformerFixturePieces();
std::string paraformerVocabularyArrayJson();   // ids 0 … 62 in order
std::string paraformerVocabularyObjectJson();  // keyed by decimal ids, 63 left out

struct ParaformerFixtureOptions {
  bool float16Outputs = false;  // "enc_out" and "logits" as Float16
  bool asPackages = false;
};

// Writes the four models and vocab.json of a precision into `folder`.
void writeParaformerFolder(const std::filesystem::path& folder, ParaformerPrecision precision,
                           const ParaformerFixtureOptions& options = {});
// The four models loaded on the CPU with the fixture vocabulary (ids 0 … 62).
ParaformerModels loadParaformerFixture(const std::filesystem::path& folder, ParaformerPrecision precision);

}  // namespace sonarelle::testing
