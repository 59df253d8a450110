/*
 * Builds a small model with the inputs and outputs of LS-EEND whose results can be worked out by
 * hand, and writes or loads it for tests. Probabilities depend only on the energy of each
 * speaker's band group, while each recurrent output is its input plus a known amount, so a test
 * can tell how many steps ran and what reached the model. One set of metadata normally drives both
 * the graph and the config stored with it; options can replace or drop the config to make the two
 * disagree. Loading goes through the writer, so the files exist before the model is opened.
 */
#include "LSEENDFixtureModel.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "ModelRuntime/Builder/ModelBuilder.h"

namespace sonarelle::testing {

namespace {

using platform::mil::BuilderValue;
using platform::mil::DataType;
using platform::mil::ModelBuilder;
using platform::mil::ModelFunctionBuilder;

std::vector<std::int32_t> dims(std::initializer_list<std::int64_t> values) {
  std::vector<std::int32_t> out;
  for (std::int64_t v : values) out.push_back(static_cast<std::int32_t>(v));
  return out;
}

platform::mil::Shape shape(std::initializer_list<std::int64_t> values) {
  return platform::mil::Shape(values.begin(), values.end());
}

BuilderValue plus(ModelFunctionBuilder& f, BuilderValue x, float constant) {
  return f.op("add", {{"x", x}, {"y", f.scalar(constant)}});
}

}  // namespace

// Sizes that fit one another and must be changed together: 4 mel frames of 200 samples at 8000 Hz
// make the 0.1 second output frame, and nUnits divides evenly by nHeads. maxNspks is one above
// maxSpeakers, so mixing the two up gives a wrong shape.
LSEENDMetadata fixtureMetadata(std::int64_t convDelay) {
  LSEENDMetadata m;
  m.chunkSize = 10;
  m.frameDurationSeconds = 0.1f;
  m.maxSpeakers = 2;
  m.sampleRate = 8000;
  m.maxNspks = 3;
  m.hopLength = 200;
  m.winLength = 400;
  m.nMels = 23;
  m.contextSize = 7;
  m.subsampling = 4;
  m.convDelay = convDelay;
  m.nUnits = 8;
  m.nHeads = 2;
  m.encNLayers = 1;
  m.decNLayers = 1;
  m.convKernelSize = 3;
  return m;
}

std::string snakeCaseConfig(const LSEENDMetadata& m) {
  const std::pair<const char*, std::string> members[] = {
      {"chunk_size", std::to_string(m.chunkSize)},
      {"frame_duration_seconds", std::to_string(m.frameDurationSeconds)},
      {"max_speakers", std::to_string(m.maxSpeakers)},
      {"sample_rate", std::to_string(m.sampleRate)},
      {"max_nspks", std::to_string(m.maxNspks)},
      {"hop_length", std::to_string(m.hopLength)},
      {"win_length", std::to_string(m.winLength)},
      {"n_mels", std::to_string(m.nMels)},
      {"context_size", std::to_string(m.contextSize)},
      {"subsampling", std::to_string(m.subsampling)},
      {"conv_delay", std::to_string(m.convDelay)},
      {"n_units", std::to_string(m.nUnits)},
      {"n_heads", std::to_string(m.nHeads)},
      {"enc_n_layers", std::to_string(m.encNLayers)},
      {"dec_n_layers", std::to_string(m.decNLayers)},
      {"conv_kernel_size", std::to_string(m.convKernelSize)},
  };
  std::string text = "{";
  for (const auto& [name, value] : members) {
    // A length above 1 means that a member follows the opening brace. Tests cut and replace
    // members by searching this text, so the separators and the order are part of the contract.
    if (text.size() > 1) text.append(", ");
    text.append("\"").append(name).append("\": ").append(value);
  }
  text.append("}");
  return text;
}

// The metadata must describe a valid model with two speakers, since the shapes are taken from it
// directly and the contrast below swaps exactly two slots.
std::filesystem::path writeLSEENDFixtureModel(const std::filesystem::path& path,
                                              const LSEENDFixtureOptions& options) {
  const LSEENDMetadata& m = options.metadata;
  const std::int64_t head = m.headDim();
  const std::int64_t frames = m.melFrames();
  const std::int64_t core = m.subsampling * m.chunkSize;
  // With a negative right context the core reaches past the window: it ends with the window.
  const std::int64_t coreStart = std::min(m.contextSize, frames - core);

  ModelBuilder builder;
  if (!options.omitConfig) builder.setUserDefined("config", options.config.value_or(snakeCaseConfig(m)));
  auto& f = builder.function();
  auto features = f.input("features", DataType::fp32, shape({1, frames, m.nMels}));
  auto encKv = f.input("enc_kv", DataType::fp32, shape({m.encNLayers, 1, m.nHeads, head, head}));
  auto encScale = f.input("enc_scale", DataType::fp32, shape({m.encNLayers, 1}));
  auto encConv =
      f.input("enc_conv_cache", DataType::fp32, shape({m.encNLayers, 1, m.convKernelSize, m.nUnits}));
  auto cnnWindow = f.input("cnn_window", DataType::fp32, shape({1, m.nUnits, 2 * m.convDelay}));
  auto decKv =
      f.input("dec_kv", DataType::fp32, shape({m.decNLayers, m.maxNspks, m.nHeads, head, head}));
  auto decScale = f.input("dec_scale", DataType::fp32, shape({m.decNLayers, 1}));
  auto mask = f.input("valid_mask", DataType::fp32, shape({m.chunkSize}));

  // The core mel frames of every output frame, band groups side by side.
  auto coreFrames = f.op(
      "slice_by_index",
      {{"x", features},
       {"begin", f.ints(dims({0, coreStart, 0}))},
       {"end", f.ints(dims({1, coreStart + core, m.maxSpeakers * kFixtureBandGroupWidth}))}});
  // Splits time into output frames and bands into speakers: 40 rows of 22 bands become 10 x 4 x 2
  // x 11. Averaging over axes 2 and 4 then leaves one mean per output frame and speaker.
  auto grouped = f.op("reshape", {{"x", coreFrames},
                                  {"shape", f.ints(dims({1, m.chunkSize, m.subsampling,
                                                         m.maxSpeakers, kFixtureBandGroupWidth}))}});
  auto means = f.op("reduce_mean",
                    {{"x", grouped}, {"axes", f.ints({2, 4})}, {"keep_dims", f.boolean(false)}});
  // Each slot against the other's rise only, so silence after a voice (whose own bands then
  // fall furthest below their running mean) lights nothing.
  const auto slot = [&](std::int64_t k) {
    return f.op("slice_by_index", {{"x", means},
                                   {"begin", f.ints(dims({0, 0, k}))},
                                   {"end", f.ints(dims({1, m.chunkSize, k + 1}))}});
  };
  // Slots in reverse order, so that each speaker lines up with the other one in the subtraction.
  auto others = f.op("concat", {{"values", std::vector<BuilderValue>{slot(1), slot(0)}},
                                {"axis", f.scalar(2)},
                                {"interleave", f.boolean(false)}});
  // For means of -1 and -3 the relu yields 0 for both, so the first contrast stays at -1; a plain
  // difference would make it 2. For means of 5 and 0 the contrasts are 5 and -5.
  auto contrast = f.op("sub", {{"x", means}, {"y", f.op("relu", {{"x", others}})}});
  auto probs = f.op(
      "sigmoid",
      {{"x", f.op("mul", {{"x", f.op("sub", {{"x", contrast}, {"y", f.scalar(kFixtureThreshold)}})},
                          {"y", f.scalar(kFixtureGain)}})}});

  // The mean covers the whole window, context included, and keeps its dimensions so that it
  // broadcasts over the decoder cache. It ties that cache to the mel values actually fed in.
  auto windowMean = f.op("reduce_mean", {{"x", features},
                                         {"axes", f.ints({0, 1, 2})},
                                         {"keep_dims", f.boolean(true)}});
  auto maskSum =
      f.op("reduce_sum", {{"x", mask}, {"axes", f.ints({0})}, {"keep_dims", f.boolean(true)}});
  std::vector<float> offsets(static_cast<std::size_t>(m.nUnits * 2 * m.convDelay));
  // A different offset for every element, so that values written in the wrong order can be told
  // apart; a single constant would hide that.
  for (std::size_t i = 0; i < offsets.size(); ++i) offsets[i] = 0.25f + 0.01f * static_cast<float>(i);

  f.output(probs, "probs");
  f.output(plus(f, encKv, 0.5f), "enc_kv_new");
  f.output(plus(f, encScale, 1.0f), "enc_scale_new");
  f.output(plus(f, encConv, 0.5f), "enc_conv_cache_new");
  // With no convolution delay the window has no elements and there are no offsets to store as a
  // constant, so a scalar is added instead.
  f.output(offsets.empty()
               ? plus(f, cnnWindow, 0.5f)
               : f.op("add", {{"x", cnnWindow},
                              {"y", f.floats(DataType::fp32, shape({1, m.nUnits, 2 * m.convDelay}),
                                             offsets)}}),
           "cnn_window_new");
  f.output(f.op("add", {{"x", decKv}, {"y", windowMean}}), "dec_kv_new");
  f.output(f.op("add", {{"x", decScale}, {"y", maskSum}}), "dec_scale_new");

  std::filesystem::create_directories(path.parent_path());
  // The extension picks the form on disk: .mlmodelc is written as a compiled model, and other
  // paths get a package.
  if (path.extension() == ".mlmodelc") {
    builder.write(path.string());
  } else {
    builder.writePackage(path.string());
  }
  return path;
}

// The file name carries the convolution delay, so models with different delays can share a
// directory. Two option sets with the same delay use the same path and need separate directories.
std::shared_ptr<LSEENDModel> loadLSEENDFixtureModel(const std::filesystem::path& directory,
                                                    const LSEENDFixtureOptions& options) {
  const std::filesystem::path path = writeLSEENDFixtureModel(
      directory / ("ls-eend-fixture-" + std::to_string(options.metadata.convDelay) + ".mlmodelc"),
      options);
  return std::make_shared<LSEENDModel>(path, platform::MLComputeUnits::cpuOnly);
}

}  // namespace sonarelle::testing
