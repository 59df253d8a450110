/*
 * Writes and loads a small streaming model whose outputs can be worked out by hand, and repeats
 * its arithmetic in plain C++ for the expected values. In the graph the chunk becomes embeddings
 * by averaging band groups; the first four columns of cache, FIFO and chunk rows then become
 * probabilities, which are gathered into one gap-free run by the valid lengths. The helpers at the
 * end compute the same embeddings and probabilities outside the graph, or invert the sigmoid to
 * craft rows, so a change to the graph's formula has to be made there too.
 */
#include "SortformerFixtureModel.h"

#include <cmath>

#include "ModelRuntime/Builder/ModelBuilder.h"
#include "ModelRuntime/MLModel.h"

namespace sonarelle::testing {

namespace {

using platform::mil::BuilderValue;
using platform::mil::DataType;
using platform::mil::ModelBuilder;
using platform::mil::ModelFunctionBuilder;

constexpr int kDims = SortformerConfig::preEncoderDims;
constexpr int kBands = SortformerConfig::melFeatures;
constexpr int kSlots = SortformerConfig::numSpeakers;
constexpr int kSub = SortformerConfig::subsamplingFactor;

// The first four values of every row of a [1, rows, 512] tensor.
BuilderValue slotColumns(ModelFunctionBuilder& f, BuilderValue rows, int count) {
  return f.op("slice_by_index",
              {{"x", rows}, {"begin", f.ints({0, 0, 0})}, {"end", f.ints({1, count, kSlots})}});
}

}  // namespace

// The writer does not add these entries itself; a caller puts them in
// SortformerFixtureOptions::metadata to have them stored in the model.
std::map<std::string, std::string> geometryMetadata(const SortformerConfig& config) {
  return {{"chunk_len", std::to_string(config.chunkLen)},
          {"chunk_left_context", std::to_string(config.chunkLeftContext)},
          {"chunk_right_context", std::to_string(config.chunkRightContext)},
          {"fifo_len", std::to_string(config.fifoLen)},
          {"spkcache_len", std::to_string(config.spkcacheLen)}};
}

std::filesystem::path writeSortformerFixtureModel(const std::filesystem::path& path,
                                                  const SortformerConfig& config,
                                                  const SortformerFixtureOptions& options) {
  const int melFrames = config.chunkMelFrames();
  const int chunkFrames = melFrames / kSub;
  const int cacheFrames = config.spkcacheLen;
  const int fifoFrames = config.fifoLen;
  // Tensor shapes are fixed at the capacities; the three length inputs only decide which rows
  // count.
  const int packedFrames = cacheFrames + fifoFrames + chunkFrames;

  ModelBuilder builder;
  for (const auto& [key, value] : options.metadata) builder.setUserDefined(key, value);
  auto& f = builder.function();
  auto chunk = f.input("chunk", DataType::fp32, {1, melFrames, kBands});
  auto chunkLengths = f.input("chunk_lengths", DataType::int32, {1});
  auto spkcache = f.input("spkcache", DataType::fp32, {1, cacheFrames, kDims});
  auto spkcacheLengths = f.input("spkcache_lengths", DataType::int32, {1});
  auto fifo = f.input("fifo", DataType::fp32, {1, fifoFrames, kDims});
  auto fifoLengths = f.input("fifo_lengths", DataType::int32, {1});

  // Mel frames past the valid length count as silence.
  auto melIndex = f.op(
      "range_1d", {{"start", f.scalar(0)}, {"end", f.scalar(melFrames)}, {"step", f.scalar(1)}});
  auto validMel = f.op("less", {{"x", melIndex}, {"y", chunkLengths}});
  validMel = f.op("reshape", {{"x", validMel}, {"shape", f.ints({1, melFrames, 1})}});
  auto masked =
      f.op("select", {{"cond", validMel}, {"a", chunk}, {"b", f.scalar(kFixtureSilence)}});
  // The chunk is frame-major, so time splits into chunkFrames x 8 and bands into 4 x 32. The
  // element counts match only if melFrames is a multiple of 8. Averaging over axes 2 and 4 leaves
  // [1, chunkFrames, 4].
  auto grouped =
      f.op("reshape",
           {{"x", masked}, {"shape", f.ints({1, chunkFrames, kSub, kSlots, kBandGroupWidth})}});
  auto means = f.op("reduce_mean",
                    {{"x", grouped}, {"axes", f.ints({2, 4})}, {"keep_dims", f.boolean(false)}});
  // The pad list holds a before and after count per axis, so only the end of the last axis grows:
  // 4 means plus 508 zeros make a 512-value row.
  auto embeddings = f.op("pad", {{"x", means},
                                 {"pad", f.ints({0, 0, 0, 0, 0, kDims - kSlots})},
                                 {"mode", f.text("constant")},
                                 {"constant_val", f.scalar(0.0f)}});
  // Adding 7 before the floor division rounds up: 49 mel frames give 56 / 8 = 7, while 48 give 55
  // / 8 = 6.
  auto lengths =
      f.op("floor_div", {{"x", f.op("add", {{"x", chunkLengths}, {"y", f.scalar(kSub - 1)}})},
                         {"y", f.scalar(kSub)}});

  // Probabilities of every row, then packed by the valid lengths.
  auto memory = f.op("cast", {{"x", f.op("add", {{"x", spkcacheLengths}, {"y", fifoLengths}})},
                              {"dtype", f.text("fp32")}});
  // The shift goes into the probability path only; the embeddings output stays unshifted. With 2
  // cache rows, 1 FIFO row and a memoryShift of 0.5, each chunk value rises by 1.5.
  auto chunkColumns =
      f.op("add", {{"x", slotColumns(f, embeddings, chunkFrames)},
                   {"y", f.op("mul", {{"x", memory}, {"y", f.scalar(options.memoryShift)}})}});
  // Rows sit here at fixed places: cache from 0, FIFO from cacheFrames, chunk from cacheFrames +
  // fifoFrames. The index arithmetic below depends on this order.
  auto rows =
      f.op("concat",
           {{"values", std::vector<BuilderValue>{slotColumns(f, spkcache, cacheFrames),
                                                 slotColumns(f, fifo, fifoFrames), chunkColumns}},
            {"axis", f.scalar(1)},
            {"interleave", f.boolean(false)}});
  auto probabilities = f.op(
      "sigmoid",
      {{"x", f.op("mul", {{"x", f.op("sub", {{"x", rows}, {"y", f.scalar(kFixtureThreshold)}})},
                          {"y", f.scalar(kFixtureGain)}})}});
  // For each packed row, source is the row of the fixed layout to read. Take capacities of 4
  // cache, 3 FIFO and 2 chunk rows, with 2 cache and 1 FIFO rows valid. Packed rows 0 and 1 read
  // rows 0 and 1, row 2 reads 2 - 2 + 4 = 4, and rows 3 and 4 read 3 - 3 + 7 = 7 and 8. Rows 5 to
  // 8 lie past the packed end.
  auto row = f.op("range_1d",
                  {{"start", f.scalar(0)}, {"end", f.scalar(packedFrames)}, {"step", f.scalar(1)}});
  auto cacheAndFifo = f.op("add", {{"x", spkcacheLengths}, {"y", fifoLengths}});
  // Counts every chunk row, even those past chunk_lengths, which come out as silence and not as
  // zeros.
  auto packedEnd = f.op("add", {{"x", cacheAndFifo}, {"y", f.scalar(chunkFrames)}});
  auto fromFifo = f.op("add", {{"x", f.op("sub", {{"x", row}, {"y", spkcacheLengths}})},
                               {"y", f.scalar(cacheFrames)}});
  auto fromChunk = f.op("add", {{"x", f.op("sub", {{"x", row}, {"y", cacheAndFifo}})},
                                {"y", f.scalar(cacheFrames + fifoFrames)}});
  auto source = f.op("select", {{"cond", f.op("less", {{"x", row}, {"y", cacheAndFifo}})},
                                {"a", fromFifo},
                                {"b", fromChunk}});
  // Applied after the FIFO and chunk choice because rows below spkcacheLengths also pass that test
  // and would otherwise take the FIFO offset.
  source = f.op(
      "select",
      {{"cond", f.op("less", {{"x", row}, {"y", spkcacheLengths}})}, {"a", row}, {"b", source}});
  auto inPacked = f.op("less", {{"x", row}, {"y", packedEnd}});
  // Index 0 is only a valid placeholder for rows past the packed end.
  source = f.op("select", {{"cond", inPacked}, {"a", source}, {"b", f.scalar(0)}});
  // Lengths beyond the capacities would point past the rows.
  source = f.op("minimum", {{"x", f.op("maximum", {{"x", source}, {"y", f.scalar(0)}})},
                            {"y", f.scalar(packedFrames - 1)}});
  auto gathered =
      f.op("gather", {{"x", probabilities}, {"indices", source}, {"axis", f.scalar(1)}});
  // Without this mask the rows past the packed end would repeat the probabilities of row 0.
  auto keep = f.op("reshape", {{"x", f.op("cast", {{"x", inPacked}, {"dtype", f.text("fp32")}})},
                               {"shape", f.ints({1, packedFrames, 1})}});
  auto predictions = f.op("mul", {{"x", gathered}, {"y", keep}});

  const std::string suffix = options.plainOutputNames ? "" : "_out";
  f.output(predictions, "speaker_preds" + suffix);
  f.output(lengths, "chunk_pre_encoder_lengths" + suffix);
  // The Float16 output keeps its "_out" name even when plainOutputNames is set.
  if (options.float16Embeddings) {
    f.output(f.op("cast", {{"x", embeddings}, {"dtype", f.text("fp16")}}),
             "chunk_pre_encoder_embs_out");
  } else {
    f.output(embeddings, "chunk_pre_encoder_embs" + suffix);
  }
  std::filesystem::create_directories(path.parent_path());
  if (path.extension() == ".mlmodelc") {
    builder.write(path.string());
  } else {
    builder.writePackage(path.string());
  }
  return path;
}

SortformerModels loadSortformerFixtureModels(const std::filesystem::path& directory,
                                             const SortformerConfig& config,
                                             const SortformerFixtureOptions& options) {
  // The name carries the chunk size, FIFO and cache lengths but none of the options, so models
  // that differ only in options need separate directories.
  const std::filesystem::path path = writeSortformerFixtureModel(
      directory /
          ("fixture-" + std::to_string(config.chunkMelFrames()) + "-" +
           std::to_string(config.fifoLen) + "-" + std::to_string(config.spkcacheLen) + ".mlmodelc"),
      config, options);
  platform::MLModelConfiguration cpu;
  cpu.computeUnits = platform::MLComputeUnits::cpuOnly;
  return SortformerModels(config, platform::MLModel::load(path, cpu), 0);
}

// Mirrors the masking, grouping and padding of the graph. Frames at or past melLength, and indices
// past the end of mel, count as silence, so a short span needs no padding by the caller.
std::vector<float> fixtureChunkEmbeddings(std::span<const float> mel, int melLength,
                                          int chunkMelFrames) {
  const int frames = chunkMelFrames / kSub;
  std::vector<float> embeddings(static_cast<size_t>(frames) * kDims, 0.0f);
  for (int j = 0; j < frames; ++j) {
    for (int group = 0; group < kSlots; ++group) {
      double sum = 0;
      for (int m = j * kSub; m < (j + 1) * kSub; ++m) {
        for (int b = group * kBandGroupWidth; b < (group + 1) * kBandGroupWidth; ++b) {
          const size_t index = static_cast<size_t>(m) * kBands + static_cast<size_t>(b);
          sum += m < melLength && index < mel.size() ? mel[index] : kFixtureSilence;
        }
      }
      // Each mean covers 8 frames of 32 bands, 256 values, summed in double to keep rounding
      // small. Columns 4 to 511 keep their initial zeros.
      embeddings[static_cast<size_t>(j) * kDims + static_cast<size_t>(group)] =
          static_cast<float>(sum / (kSub * kBandGroupWidth));
    }
  }
  return embeddings;
}

// Needs at least 4 values in embedding. To predict a chunk row of a model with a memoryShift, pass
// memoryShift times the sum of the cache and FIFO lengths as shift. A raised value of -10 gives
// 0.5, and -9 gives about 0.88.
std::vector<float> fixtureSlotProbabilities(std::span<const float> embedding, float shift) {
  std::vector<float> probabilities(kSlots);
  for (int k = 0; k < kSlots; ++k) {
    const float e = embedding[static_cast<size_t>(k)] + shift;
    probabilities[static_cast<size_t>(k)] =
        1.0f / (1.0f + std::exp(-kFixtureGain * (e - kFixtureThreshold)));
  }
  return probabilities;
}

// Inverts the sigmoid: 0.5 maps to -10, and 0.9 to -10 + ln(9) / 2, about -8.90. A probability of
// exactly 0 or 1 would give an infinite value.
std::vector<float> embeddingForProbabilities(const std::vector<float>& probabilities) {
  std::vector<float> embedding(kDims, 0.0f);
  // Entries past the fourth are ignored. With fewer than four, the remaining slots stay at 0,
  // which lies far above the threshold and so reads as a probability near 1, not as silence.
  for (size_t k = 0; k < probabilities.size() && k < kSlots; ++k) {
    const double p = probabilities[k];
    embedding[k] = static_cast<float>(kFixtureThreshold + std::log(p / (1 - p)) / kFixtureGain);
  }
  return embedding;
}

}  // namespace sonarelle::testing
