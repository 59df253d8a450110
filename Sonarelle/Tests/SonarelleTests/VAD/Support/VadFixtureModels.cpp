/*
 * Builds small computation graphs whose outputs are plain functions of the input audio and writes
 * them to disk as models, so a detector's results can be worked out by hand. The recurrent model
 * turns a chunk's first sample into a probability and adds one to its hidden state at every step.
 * The FSMN pair averages the samples of each frame and passes that mean on as the score. The
 * options rename, drop, shorten or retype outputs to provoke errors. chunkAudio and frameAudio
 * make the matching input by holding one level for a whole chunk or frame.
 */
#include "VadFixtureModels.h"

#include "ModelNames/AuxiliaryModelNames.h"
#include "ModelNames/Repo.h"
#include "ModelRuntime/Builder/ModelBuilder.h"
#include "ModelRuntime/MLModel.h"
#include "Shared/Download/RevisionMarker.h"

namespace sonarelle::testing {

namespace {

using platform::mil::BuilderInputOptions;
using platform::mil::BuilderValue;
using platform::mil::DataType;
using platform::mil::ModelBuilder;
using platform::mil::ModelFunctionBuilder;

// The recurrent input is context followed by chunk, 64 + 4096 = 4160 samples. The longest
// waveform, 488,320 samples, is 3,052 frames of 160, which fits the largest scorer bucket of
// 3,072.
constexpr int kChunk = 4096;
constexpr int kContext = 64;
constexpr int kState = 128;
constexpr int kFeatures = 400;
constexpr int kMaxWaveform = 488320;

// Takes begin inclusive and end exclusive for each dimension. Where endMask is true, the end value
// is ignored and the slice runs to the end of that dimension, which is needed when its length is
// only known at run time.
BuilderValue slice(ModelFunctionBuilder& f, BuilderValue x, std::vector<int32_t> begin,
                   std::vector<int32_t> end, std::vector<bool> endMask = {}) {
  std::vector<ModelFunctionBuilder::Argument> args = {{"x", x}, {"begin", f.ints(begin)}, {"end", f.ints(end)}};
  if (!endMask.empty()) args.emplace_back("end_mask", f.bools(endMask));
  return f.op("slice_by_index", args);
}

BuilderValue unitClip(ModelFunctionBuilder& f, BuilderValue x) {
  return f.op("clip", {{"x", x}, {"alpha", f.scalar(0.0f)}, {"beta", f.scalar(1.0f)}});
}

// The cast comes last, so the graph computes in 32 bits and only the published output changes its
// type.
void output(ModelFunctionBuilder& f, BuilderValue value, const std::string& name, bool float16) {
  if (float16) value = f.op("cast", {{"x", value}, {"dtype", f.text("fp16")}});
  f.output(value, name);
}

void write(const ModelBuilder& builder, const std::filesystem::path& path, bool asPackage) {
  if (asPackage) {
    builder.writePackage(path.string());
  } else {
    builder.write(path.string());
  }
}

}  // namespace

std::filesystem::path writeRecurrentVadModel(const std::filesystem::path& path,
                                             const RecurrentVadFixtureOptions& options) {
  ModelBuilder builder;
  auto& f = builder.function();
  auto audio = f.input("audio_input", DataType::fp32, {1, kContext + kChunk});
  auto hidden = f.input("hidden_state", DataType::fp32, {1, kState});
  f.input("cell_state", DataType::fp32, {1, kState});
  if (options.producesProbability) {
    // Index 64 is the first sample after the context, so the slice [64, 65) reads the chunk's own
    // first sample.
    output(f, unitClip(f, slice(f, audio, {0, kContext}, {1, kContext + 1})), options.probabilityName,
           options.float16Outputs);
  }
  if (options.producesHiddenState) {
    auto counted = f.op("add", {{"x", hidden}, {"y", f.scalar(1.0f)}});
    // A shorter length yields an output that does not fit the state, which is used to test the
    // detector's size check.
    if (options.hiddenStateLength != kState) counted = slice(f, counted, {0, 0}, {1, options.hiddenStateLength});
    output(f, counted, "new_hidden_state", options.float16Outputs);
  }
  if (options.producesCellState) {
    // The 128 values are the 64 context samples and the chunk's first 64, which lets a test see
    // exactly what was fed to the step.
    output(f, slice(f, audio, {0, 0}, {1, kState}), "new_cell_state", options.float16Outputs);
  }
  std::filesystem::create_directories(path.parent_path());
  builder.write(path.string());
  return path;
}

std::shared_ptr<platform::MLModel> loadRecurrentVadModel(const std::filesystem::path& path) {
  platform::MLModelConfiguration cpu;
  cpu.computeUnits = platform::MLComputeUnits::cpuOnly;
  return platform::MLModel::load(path, cpu);
}

std::filesystem::path writeRecurrentVadModelsDirectory(const std::filesystem::path& baseDirectory) {
  const Repo repo = Repo::vad;
  const std::filesystem::path folder = baseDirectory / "Models" / std::string(repo.folderName());
  writeRecurrentVadModel(folder / std::string(ModelNames::VAD::sileroVadFile));
  RevisionMarker::write(folder, repo.revision());
  return folder;
}

// Holds chunks only. The 64 context samples in front of each are supplied by the detector, so n
// probabilities give n * 4096 samples.
std::vector<float> chunkAudio(const std::vector<float>& probabilities) {
  std::vector<float> samples;
  samples.reserve(probabilities.size() * kChunk);
  for (float p : probabilities) samples.insert(samples.end(), kChunk, p);
  return samples;
}

std::filesystem::path writeFsmnVadModels(const std::filesystem::path& folder,
                                         const FsmnVadFixtureOptions& options) {
  std::filesystem::create_directories(folder);
  const std::string extension = options.asPackages ? ".mlpackage" : ".mlmodelc";
  {
    ModelBuilder builder;
    auto& f = builder.function();
    BuilderInputOptions ranged;
    ranged.ranges = {{1, 1}, {1, kMaxWaveform}};
    auto waveform = f.input("waveform", DataType::fp32, {1, kMaxWaveform}, ranged);
    auto signal = f.op("expand_dims", {{"x", waveform}, {"axes", f.ints({1})}});  // [1, 1, N]
    // Summing hop samples with this weight gives their mean divided by 32,768. With a hop of 160,
    // a frame filled with 32,768 gives 160 * 32768 / (160 * 32768) = 1.
    const float weight = 1.0f / (static_cast<float>(options.hop) * 32768.0f);
    // Padding by one hop on the left gives N / hop + 1 positions, rounded down. 100 samples at hop
    // 160 therefore still give one valid position, and none once the leading one is removed.
    auto means = f.op("conv", {{"x", signal},
                               {"weight", f.floats(DataType::fp32, {1, 1, options.hop},
                                                   std::vector<float>(static_cast<size_t>(options.hop), weight), "mean")},
                               {"strides", f.ints({options.hop})},
                               {"pad_type", f.text("custom")},
                               {"pad", f.ints({options.hop, 0})}});  // [1, 1, T + 1]
    // The leading frame is all padding; it keeps inputs shorter than a frame valid.
    means = slice(f, means, {0, 0, 1}, {1, 1, 0}, {false, false, true});
    // Repeats each frame's mean 400 times along the feature axis; the transpose then puts frames
    // before features, [1, T, 400].
    auto rows = f.op("tile", {{"x", means}, {"reps", f.ints({1, kFeatures, 1})}});
    auto features = f.op("transpose", {{"x", rows}, {"perm", f.ints({0, 2, 1})}});
    // The other name keeps the graph valid with one output while the expected one is absent.
    f.output(features, options.producesFeatures ? "features" : "frames");
    write(builder, folder / ("FsmnVadPreprocessor" + extension), options.asPackages);
  }
  {
    ModelBuilder builder;
    auto& f = builder.function();
    BuilderInputOptions buckets;
    for (int64_t b : {512, 1024, 2048, 3072}) buckets.enumeratedShapes.push_back({1, b, kFeatures});
    auto feats = f.input("feats", DataType::fp32, {1, 512, kFeatures}, buckets);
    // A fixed scoreFrames cuts the frame axis to that length whatever the bucket; otherwise the
    // end mask keeps all B frames. Only two of the 400 equal feature values are kept, one per
    // score column.
    auto scores = options.scoreFrames ? slice(f, feats, {0, 0, 0}, {1, *options.scoreFrames, 2})
                                      : slice(f, feats, {0, 0, 0}, {1, 0, 2}, {false, true, false});
    output(f, unitClip(f, scores), options.producesScores ? "scores" : "logits", options.float16Scores);
    write(builder, folder / ("FsmnVad" + extension), options.asPackages);
  }
  return folder;
}

// Uses 160 samples a frame whatever hop the options give, so frames and levels match one to one
// only at the default hop.
std::vector<float> frameAudio(const std::vector<float>& silence) {
  std::vector<float> samples;
  samples.reserve(silence.size() * 160);
  for (float p : silence) samples.insert(samples.end(), 160, p);
  return samples;
}

}  // namespace sonarelle::testing
