/*
 * Assembles two small models from a few operations with fixed weights, so tests can predict or
 * repeat their results. The preprocessor's [1, T, 80] output is the shape that the embedding model
 * takes as input. The options change the last operations or rename an output: the models can still
 * be written and loaded, but they break what the embedder expects of them.
 */
#include "CampPlusFixtures.h"

#include <cmath>
#include <string>
#include <vector>

#include "ModelRuntime/Builder/ModelBuilder.h"

namespace sonarelle::testing {

namespace {

using platform::mil::BuilderInputOptions;
using platform::mil::DataType;
using platform::mil::ModelBuilder;

// Serves as both the width and the stride of the convolution, so frames do not overlap and samples
// after the last full frame are dropped.
constexpr int kHop = 160;
constexpr int kBands = 80;
constexpr int kEmbedding = 192;

void write(const ModelBuilder& builder, const std::filesystem::path& path, bool asPackage) {
  if (asPackage) {
    builder.writePackage(path.string());
  } else {
    builder.write(path.string());
  }
}

}  // namespace

std::filesystem::path writeCampPlusModels(const std::filesystem::path& folder, const CampPlusFixtureOptions& options) {
  std::filesystem::create_directories(folder);
  const std::string extension = options.asPackages ? ".mlpackage" : ".mlmodelc";
  {
    ModelBuilder builder;
    auto& f = builder.function();
    BuilderInputOptions ranged;
    // An upper bound of -1 leaves the length open, and the lower bound guarantees at least one
    // full frame.
    ranged.ranges = {{1, 1}, {kHop, -1}};
    auto waveform = f.input("waveform", DataType::fp32, {1, 16000}, ranged);
    auto signal = f.op("expand_dims", {{"x", waveform}, {"axes", f.ints({1})}});  // [1, 1, N]
    // Channel d of each 160-sample frame picks the frame's sample 2 d.
    std::vector<float> pick(static_cast<std::size_t>(kBands * kHop), 0.0f);
    // Row d of the kernel starts at d * 160. The last row, d = 79, picks sample 158, still inside
    // its frame.
    for (int d = 0; d < kBands; ++d) pick[static_cast<std::size_t>(d * kHop + 2 * d)] = 1.0f;
    auto frames = f.op("conv", {{"x", signal},
                                {"weight", f.floats(DataType::fp32, {kBands, 1, kHop}, pick, "pick")},
                                {"strides", f.ints({kHop})},
                                {"pad_type", f.text("valid")}});  // [1, 80, T]
    auto features = f.op("transpose", {{"x", frames}, {"perm", f.ints({0, 2, 1})}});
    if (options.rankTwoFeatures) features = f.op("squeeze", {{"x", features}, {"axes", f.ints({0})}});
    if (options.float16Features) features = f.op("cast", {{"x", features}, {"dtype", f.text("fp16")}});
    f.output(features, options.producesFeatures ? "features" : "frames");
    write(builder, folder / ("CamPlusPreprocessor_v2" + extension), options.asPackages);
  }
  {
    ModelBuilder builder;
    auto& f = builder.function();
    BuilderInputOptions ranged;
    ranged.ranges = {{1, 1}, {1, -1}, {kBands, kBands}};
    auto feats = f.input("feats", DataType::fp32, {1, 100, kBands}, ranged);
    // Squares are averaged because the embedder has already removed each dimension's mean; a plain
    // average would be about zero for any audio.
    auto power = f.op("reduce_mean", {{"x", f.op("mul", {{"x", feats}, {"y", feats}})},
                                      {"axes", f.ints({1})},
                                      {"keep_dims", f.boolean(false)}});  // [1, 80]
    std::vector<float> projection(static_cast<std::size_t>(kEmbedding * kBands));
    for (std::size_t i = 0; i < projection.size(); ++i) projection[i] = static_cast<float>(std::sin(0.37 * i + 0.1));
    // No bias is given, so all-zero features give an all-zero embedding.
    auto embedding = f.op("linear", {{"x", power},
                                     {"weight", f.floats(DataType::fp32, {kEmbedding, kBands}, projection, "projection")}});
    f.output(embedding, options.producesEmbedding ? "embedding" : "vector");
    write(builder, folder / ("CamPlusPlus_v2" + extension), options.asPackages);
  }
  return folder;
}

}  // namespace sonarelle::testing
