// The LFM3-Audio networks of realistic size the benchmarks run, written with the model builder:
// backbone stages (hidden 2048, head dimension 64, 32 query and 8 key/value heads, feed-forward
// 8192, int8 weights through the decompression op, 4,096-slot state caches) with the functions
// the pack plans, the top-k head (2048 → 125,056 in 8 chunks, top-k 16) and the streaming audio
// encoder (8× convolutional subsampling, 6 conformer-style layers of 512 with convolution and
// 31-position key/value caches, projected to 2,048; functions n12, n96, n375).
//
// A stop rule makes generation end on its own: the last stage then adds +scale·s to "h" on
// single-row calls from `after` − 1 positions past the end of the last multi-row call on (s a
// fixed ±1 direction), and −scale·s on every other call; the head's row for the stop id is
// s / √2048 and the rows of the other stop ids are zero. So after each prompt the model writes
// exactly `after` tokens, then the stop id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ASR/LFM3Audio/LFM3AudioPackConfig.h"

namespace lfm3_bench {

inline constexpr int kHidden = 2048;
inline constexpr int kHeadDim = 64;
inline constexpr int kCache = 4096;
inline constexpr int kFifo = 128;
inline constexpr int kVocab = 125056;
inline constexpr int kChunks = 8;
inline constexpr int kTopK = 16;

struct StageShape {
  std::string name;
  int q;
  int span;
};
// decode_512 (q 1, span 512), decode (q 1), prefill_13, prefill_16, prefill_64.
const std::vector<StageShape>& stageFunctions();

struct StopRule {
  int after = 80;      // tokens written after each multi-row call
  float scale = 10.0f;
};

// writeStage writes stage `stage` (its weights seeded by the index) with every stage function
// and `layers` attention layers; returns the parameters of one function.
long writeStage(const std::filesystem::path& model, int stage, int layers,
                const std::optional<StopRule>& stop = std::nullopt);
// writeHead writes the head; with `stopId`, its row for that id follows the stop rule's
// direction and the rows of 124895, 124899 and 124900 are zero.
long writeHead(const std::filesystem::path& model, std::optional<std::int32_t> stopId = std::nullopt);
long writeEncoder(const std::filesystem::path& model);

// The pack of two such stages and the head, under the given package names, listing the stage
// functions named in `functions` (every one when empty).
sonarelle::LFM3AudioPackConfig packConfig(const std::string& stage0, const std::string& stage1,
                                          const std::string& head, std::vector<int> buckets = {16, 64},
                                          const std::vector<std::string>& functions = {});

}  // namespace lfm3_bench
