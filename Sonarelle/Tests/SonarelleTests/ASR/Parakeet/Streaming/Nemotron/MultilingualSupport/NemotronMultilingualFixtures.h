// Tiny multilingual model directories written with the model builder, for the multilingual
// streaming recogniser's tests and benchmark. Geometry (multilingualMetadataJson): 8 mel bands,
// 16 chunk frames (2,560 samples, two encoder frames), a pre-encode cache of 3 in 19 frames,
// encoder width 4, one LSTM layer of 8, caches [1,1,2,4] and [1,1,4,2], vocabulary 16 with the
// blank at 16, language tags 12 "<en>" and 13 "<fr>", prompts auto 0, en 1, fr 2, pt-BR 3.
//
// What the models compute, so tests know their answers:
// - encoder: "encoded" [1, 4, 2] holds per encoder frame the mean log-mel (loudness), the
//   loudest band, the prompt id and 0; "encoder_proj" [1, 2, 640] repeats those four values
//   (Float16 with halfProjection); every explicit cache output is its input + 1. The stateful
//   variant keeps a state "cache" instead and counts its calls in it.
// - decoder: "decoder_out" [1, 640, 2] is the fed token everywhere; "h_out" = "h_in" + 1,
//   "c_out" = "c_in" + token.
// - every joint scores one row of MultilingualFixtureOptions::logits keyed by (band, fed token),
//   by default a one-hot blank; B2 returns its argmax as "token_id"; the batched joint takes
//   "encoder_proj" [1, K, 640] and gives "logits" [1, K, 1, 17].
#pragma once

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sonarelle::testing {

inline constexpr int kMultilingualMels = 8;
inline constexpr int kMultilingualChunkSamples = 2560;
inline constexpr int kMultilingualBlank = 16;
inline constexpr int kMultilingualLogits = 17;
inline constexpr int kMultilingualEncoderDim = 4;
inline constexpr int kMultilingualHidden = 8;

enum class MultilingualAsset {
  encoder,
  statefulEncoder,
  decoder,
  joint,
  decoderJoint,           // B1
  decoderJointArgmax,     // B2
  decoderJointNoEncProj,  // B3
  jointNoEncProjBatched,
};

struct MultilingualFixtureOptions {
  bool packages = false;        // .mlpackage instead of .mlmodelc
  bool halfProjection = false;  // "encoder_proj" in Float16
  int batchedK = 4;
  // (band, fed token) → 17 logits; rows not given are a one-hot blank.
  std::map<std::pair<int, int>, std::vector<float>> logits;
};

// The file or directory name of an asset ("encoder.mlmodelc", "decoder_joint.mlpackage", …).
std::string multilingualAssetFileName(MultilingualAsset asset, bool package);
std::string multilingualMetadataJson();
// Pieces by id: ▁hel lo ▁world ▁new ▁ne ▁n ▁york ▁y . ▁ <tab> <newline> <en> <fr> ▁東京 京 <blank>.
std::vector<std::string> multilingualPieces();
std::string multilingualTokenizerJson();

// Writes one asset into `directory` and returns its path.
std::filesystem::path writeMultilingualAsset(const std::filesystem::path& directory, MultilingualAsset asset,
                                             const MultilingualFixtureOptions& options = {});
// metadata.json, tokenizer.json and the assets.
void writeMultilingualDirectory(const std::filesystem::path& directory, const std::vector<MultilingualAsset>& assets,
                                const MultilingualFixtureOptions& options = {});
// A package that lists no model file, so compiling it fails.
void writeUncompilablePackage(const std::filesystem::path& package);

// A logits row picking `token` by 5, above any boost of the vocabulary bias (4.5).
std::vector<float> picking(int token);
// Fed blank → 0, 0 → 1, 1 → 2, 2 → blank on silence (band 0): "hello world" on a stream's first frame.
MultilingualFixtureOptions threeTokens();

// `count` samples of a tone at half scale: 1,000 Hz is mel band 2 of the fixture, 3,000 Hz band 5;
// silence is band 0.
std::vector<float> tone(double frequency, std::size_t count = kMultilingualChunkSamples);
// The parts one after another.
std::vector<float> joined(std::initializer_list<std::vector<float>> parts);

}  // namespace sonarelle::testing
