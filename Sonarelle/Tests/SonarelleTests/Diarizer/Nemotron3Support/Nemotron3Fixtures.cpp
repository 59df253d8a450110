/*
 * Builds small models, weight files and test audio whose results can be worked out by hand. The
 * monolithic model averages the mel bands of each encoder frame into eight groups, uses them as
 * the first eight embedding values, selects the packed rows and turns those values into speaker
 * probabilities with a sigmoid. A tone in one band group therefore raises exactly the matching
 * speaker slot. The split model begins at the packed rows, so projection and packing are left to
 * its caller. The repository writer puts a model and its weight files into one folder tree.
 */
#include "Nemotron3Fixtures.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <numbers>
#include <string_view>
#include <utility>

#include "ModelRuntime/Builder/ModelBuilder.h"
#include "Shared/AudioMelSpectrogram.h"

namespace sonarelle::testing {

namespace {

namespace fs = std::filesystem;
using platform::mil::BuilderValue;
using platform::mil::DataType;
using platform::mil::ModelBuilder;
using platform::mil::ModelFunctionBuilder;

constexpr int S = Nemotron3Config::numSpeakers;
constexpr int D = Nemotron3Config::preEncoderDims;
constexpr int G = Nemotron3Config::subsamplingFactor;
constexpr int U = Nemotron3Config::upsampleFactor;
constexpr int kMel = Nemotron3Config::melFeatures;
// Each speaker slot owns this many neighbouring mel bands. The model, the projection and the tone
// frequencies all use the same grouping and must change together.
constexpr int kBandsPerGroup = kMel / S;
constexpr int kSampleRate = Nemotron3Config::sampleRate;
constexpr float kSilentLogMel = -16.635532f;  // ln(2^-24), the log-mel of silence

// Missing parent folders are created and an existing file is replaced.
void writeBytes(const fs::path& file, const void* data, std::size_t bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
}

// `values` repeated or cut to `bytes` bytes.
void writeFloats(const fs::path& file, const std::vector<float>& values, std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  const std::size_t source = values.size() * sizeof(float);
  // Copies whole repeats and then a cut one: 2048 source bytes written to a size of 3000 give 2048
  // + 952. A size of 0 writes an empty file. The values must not be empty, or the step would be 0.
  for (std::size_t at = 0; at < bytes; at += source) {
    std::memcpy(raw.data() + at, values.data(), std::min(source, bytes - at));
  }
  writeBytes(file, raw.data(), raw.size());
}

void write(const ModelBuilder& builder, const fs::path& model) {
  fs::create_directories(model.parent_path());
  // The extension selects the format: a package for .mlpackage, the other builder output for the
  // rest.
  if (model.extension() == ".mlpackage") {
    builder.writePackage(model.string());
  } else {
    builder.write(model.string());
  }
}

// [1, rows, 8] slot probabilities of [1, rows, 512] embeddings: sigmoid(g · (e_k − θ)).
BuilderValue slotProbabilities(ModelFunctionBuilder& f, BuilderValue embeddings, int rows) {
  // Only the first eight of the 512 embedding values matter; value k belongs to speaker k.
  auto dims = f.op("slice_by_index", {{"x", embeddings},
                                      {"begin", f.ints({0, 0, 0})},
                                      {"end", f.ints({1, rows, S})}});
  auto centred = f.op("sub", {{"x", dims}, {"y", f.scalar(kNemotron3FixtureThreshold)}});
  auto scaled = f.op("mul", {{"x", centred}, {"y", f.scalar(kNemotron3FixtureGain)}});
  // An embedding value equal to the threshold gives 0.5, and the gain sets how sharply the
  // probability moves away from it.
  return f.op("sigmoid", {{"x", scaled}});
}

// [1, rows × 8, 8]: each row of [1, rows, 8] repeated 8 times, copy u raised by u · step.
BuilderValue highResolution(ModelFunctionBuilder& f, BuilderValue preds, int rows) {
  // The new axis sits between row and speaker, so after tiling and reshaping the copies of a row
  // are neighbours: copy 3 of row 2 becomes row 2 × 8 + 3 = 19. Tiling the row axis instead would
  // repeat the whole sequence.
  auto expanded = f.op("expand_dims", {{"x", preds}, {"axes", f.ints({2})}});
  auto repeated = f.op("tile", {{"x", expanded}, {"reps", f.ints({1, 1, U, 1})}});
  std::vector<float> offsets(U);
  for (int u = 0; u < U; ++u) offsets[static_cast<std::size_t>(u)] = static_cast<float>(u) * kNemotron3HighResStep;
  auto marked = f.op("add", {{"x", repeated},
                             {"y", f.floats(DataType::fp32, {1, 1, U, 1}, offsets, "positions")}});
  return f.op("reshape", {{"x", marked}, {"shape", f.ints({1, rows * U, S})}});
}

BuilderValue asOutputType(ModelFunctionBuilder& f, BuilderValue value,
                          Nemotron3FixtureOutputType type) {
  if (type == Nemotron3FixtureOutputType::float32) return value;
  return f.op("cast", {{"x", value}, {"dtype", f.text("fp16")}});
}

// The row of [cache; FIFO; chunk] that packed row r reads: r below m, then the FIFO's rows,
// then the chunk's, the last row for anything past them.
BuilderValue packedRowIndices(ModelFunctionBuilder& f, BuilderValue cacheLength,
                              BuilderValue fifoLength, const Nemotron3Config& config) {
  // For the fixture (cache 24, FIFO 4, 34 packed rows) with 5 cache and 2 FIFO rows in use, packed
  // row 3 reads 3, row 5 reads 5 − 5 + 24 = 24, the first FIFO row, and row 7 reads 7 − 7 + 28 =
  // 28, the first chunk row.
  const int packed = config.packedFrames();
  std::vector<int32_t> rows(static_cast<std::size_t>(packed));
  for (int r = 0; r < packed; ++r) rows[static_cast<std::size_t>(r)] = r;
  auto r = f.ints(rows, "packed_rows");
  auto validEnd = f.op("add", {{"x", cacheLength}, {"y", fifoLength}});
  auto inFifo = f.op("add", {{"x", f.op("sub", {{"x", r}, {"y", cacheLength}})},
                             {"y", f.scalar(config.spkcacheLen)}});
  auto inChunk = f.op("add", {{"x", f.op("sub", {{"x", r}, {"y", validEnd}})},
                              {"y", f.scalar(config.spkcacheLen + config.fifoLen)}});
  // With a partly filled cache or FIFO the index runs past the joined rows: row 13 of that example
  // would give 34, while the last valid index is 33.
  inChunk = f.op("minimum", {{"x", inChunk}, {"y", f.scalar(packed - 1)}});
  auto pastCache = f.op("select", {{"cond", f.op("less", {{"x", r}, {"y", validEnd}})},
                                   {"a", inFifo},
                                   {"b", inChunk}});
  // Both branches are computed for all rows, and inFifo is meaningless below m, so the cache test
  // must be the outer one.
  return f.op("select", {{"cond", f.op("less", {{"x", r}, {"y", cacheLength}})},
                         {"a", r},
                         {"b", pastCache}});
}

// The description of `inner` with no data type declared for its outputs.
platform::MLModelDescription undeclared(platform::MLModelDescription description) {
  // The description is a copy taken by value, so the wrapped model keeps its own declared types.
  for (auto& [name, output] : description.outputDescriptionsByName) {
    output.multiArrayConstraint.reset();
  }
  return description;
}

// Forwards predictions to another model while describing its outputs without a data type, so a
// caller can't learn the type from the description, only from the arrays it receives.
class UndeclaredOutputTypesModel : public platform::MLModel {
 public:
  // The base class is initialised before inner_, so inner is still valid when its description and
  // configuration are read; the move happens last.
  explicit UndeclaredOutputTypesModel(std::shared_ptr<platform::MLModel> inner)
      : MLModel(undeclared(inner->modelDescription()), inner->configuration()),
        inner_(std::move(inner)) {}

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(const platform::MLFeatureProvider& input,
                                                       platform::MLState* state,
                                                       const platform::MLPredictionOptions& options) override {
    // The state is optional and the inner model has separate overloads for the two cases, so a
    // null pointer must not be dereferenced.
    return state ? inner_->prediction(input, *state, options) : inner_->prediction(input, options);
  }

 private:
  std::shared_ptr<platform::MLModel> inner_;
};

}  // namespace

// Chunk 4, left context 0, right context 2, FIFO 4, cache 24 and update period 3: 6 encoder frames
// and 24 + 4 + 6 = 34 packed rows. Tests hard-code results derived from these numbers.
Nemotron3Config nemotron3FixtureConfig(bool splitGraph) {
  return Nemotron3Config(4, 0, 2, 4, 24, 3,
                         splitGraph ? "Nemotron3Diarizer_fixture_split.mlmodelc"
                                    : "Nemotron3Diarizer_fixture.mlmodelc",
                         splitGraph);
}

void writeNemotron3MonolithicModel(const fs::path& model, const Nemotron3Config& config,
                                   Nemotron3FixtureOutputType outputType) {
  ModelBuilder builder;
  auto& f = builder.function();
  const int encoderFrames = config.chunkEncFrames();
  const int packed = config.packedFrames();
  // Inputs have their full capacity as fixed shapes; the separate length inputs say how much of
  // each is real.
  auto features = f.input("chunk", DataType::fp32, {1, config.chunkMelFrames(), kMel});
  auto chunkLength = f.input("chunk_lengths", DataType::int32, {1});
  auto cache = f.input("spkcache", DataType::fp32, {1, config.spkcacheLen, D});
  auto cacheLength = f.input("spkcache_lengths", DataType::int32, {1});
  auto fifo = f.input("fifo", DataType::fp32, {1, config.fifoLen, D});
  auto fifoLength = f.input("fifo_lengths", DataType::int32, {1});

  // Padding past the chunk's length reads as silence, as a real model ignores it.
  std::vector<int32_t> frames(static_cast<std::size_t>(config.chunkMelFrames()));
  for (int t = 0; t < config.chunkMelFrames(); ++t) frames[static_cast<std::size_t>(t)] = t;
  // Shaped [1, frames, 1], so comparing it with the length gives one condition per frame, which is
  // spread over the mel bands.
  auto frameIndex = f.op("reshape", {{"x", f.ints(frames, "mel_frames")},
                                     {"shape", f.ints({1, config.chunkMelFrames(), 1})}});
  auto chunk = f.op("select", {{"cond", f.op("less", {{"x", frameIndex}, {"y", chunkLength}})},
                               {"a", features},
                               {"b", f.scalar(kSilentLogMel)}});
  // Needs chunkMelFrames to equal encoderFrames × G. Averaging over axes 2 and 4, the frames and
  // the bands of a group, leaves one value per encoder frame and group.
  auto grouped = f.op("reshape", {{"x", chunk},
                                  {"shape", f.ints({1, encoderFrames, G, S, kBandsPerGroup})}});
  auto means = f.op("reduce_mean", {{"x", grouped}, {"axes", f.ints({2, 4})}, {"keep_dims", f.boolean(false)}});
  // The pad list holds a before and after count for each axis, so only the end of the last axis
  // grows, by D − S zeros.
  auto embeddings = f.op("pad", {{"x", means},
                                 {"pad", f.ints({0, 0, 0, 0, 0, D - S})},
                                 {"mode", f.text("constant")},
                                 {"constant_val", f.scalar(0.0f)}});

  // Joined at full capacity, unused rows included; the gather below skips those by their lengths.
  auto all = f.op("concat", {{"values", std::vector<BuilderValue>{cache, fifo, embeddings}},
                             {"axis", f.scalar(1)},
                             {"interleave", f.boolean(false)}});
  auto packedRows = f.op("gather", {{"x", all},
                                    {"indices", packedRowIndices(f, cacheLength, fifoLength, config)},
                                    {"axis", f.scalar(1)}});
  auto preds = slotProbabilities(f, packedRows, packed);
  f.output(asOutputType(f, preds, outputType), "speaker_preds");
  f.output(asOutputType(f, highResolution(f, preds, packed), outputType), "speaker_preds_10ms");
  f.output(asOutputType(f, embeddings, outputType), "chunk_pre_encode_embs");
  write(builder, model);
}

// Has no cache, FIFO or length inputs and returns no chunk embeddings, because the rows arrive
// already packed.
void writeNemotron3SplitModel(const fs::path& model, const Nemotron3Config& config) {
  ModelBuilder builder;
  auto& f = builder.function();
  const int packed = config.packedFrames();
  auto rows = f.input("packed", DataType::fp32, {1, packed, D});
  auto bias = f.input("attn_bias", DataType::fp32, {1, 1, 1, packed});
  auto mask = f.input("output_mask", DataType::fp32, {1, packed, 1});
  // The bias takes no part in the result; reading it keeps it a real input of the program.
  auto unused = f.op("mul", {{"x", f.op("reduce_sum", {{"x", bias}, {"axes", f.ints({3})}, {"keep_dims", f.boolean(false)}})},
                             {"y", f.scalar(0.0f)}});
  auto preds = f.op("mul", {{"x", slotProbabilities(f, rows, packed)}, {"y", mask}});
  // The bias term is zero for finite bias values. It is reshaped to [1, 1, 1] so that it can be
  // added to the probabilities of all rows.
  preds = f.op("add", {{"x", preds}, {"y", f.op("reshape", {{"x", unused}, {"shape", f.ints({1, 1, 1})}})}});
  auto hires = highResolution(f, preds, packed);
  // The mask has to be applied again at 10 ms: the step offsets are added after the first masking,
  // so copy u of a masked row would otherwise hold u × step instead of 0.
  auto hiresMask = f.op("reshape", {{"x", f.op("tile", {{"x", f.op("expand_dims", {{"x", mask}, {"axes", f.ints({2})}})},
                                                          {"reps", f.ints({1, 1, U, 1})}})},
                                    {"shape", f.ints({1, packed * U, 1})}});
  f.output(preds, "speaker_preds");
  f.output(f.op("mul", {{"x", hires}, {"y", hiresMask}}), "speaker_preds_10ms");
  write(builder, model);
}

std::shared_ptr<platform::MLModel> withUndeclaredOutputTypes(std::shared_ptr<platform::MLModel> inner) {
  return std::make_shared<UndeclaredOutputTypesModel>(std::move(inner));
}

std::vector<float> nemotron3FixtureSilenceEmbedding() {
  std::vector<float> values(D);
  // Runs from −1 down to just above −2 with a different value at each position, so a shifted or
  // partial copy doesn't compare equal.
  for (int i = 0; i < D; ++i) values[static_cast<std::size_t>(i)] = -1.0f - static_cast<float>(i) / D;
  return values;
}

// A size other than that of the 512 floats produces a file that is too short or too long.
void writeNemotron3SilenceEmbedding(const fs::path& directory, std::size_t bytes) {
  writeFloats(directory / "learnable_sil_emb.bin", nemotron3FixtureSilenceEmbedding(), bytes);
}

std::vector<float> nemotron3FixtureProjection() {
  std::vector<float> values(static_cast<std::size_t>(1024) * D, 0.0f);
  for (int i = 0; i < 1024; ++i) {
    const int group = (i % kMel) / kBandsPerGroup;
    // Stored with one row of D outputs per input. Each group collects 1024 / 8 = 128 inputs, so a
    // weight of 1/128 yields their mean, the same value the monolithic model gets by averaging.
    values[static_cast<std::size_t>(i) * D + static_cast<std::size_t>(group)] = 1.0f / 128;
  }
  return values;
}

void writeNemotron3Projection(const fs::path& directory, std::size_t bytes) {
  writeFloats(directory / "pre_encode_proj_t.bin", nemotron3FixtureProjection(), bytes);
}

void writeNemotron3WeightsMarker(const fs::path& directory, const std::string& content) {
  // Written without a terminating zero, so the file holds exactly the given text.
  writeBytes(directory / ".sonarelle-nemotron3-weights", content.data(), content.size());
}

fs::path writeNemotron3Repository(const fs::path& folder, const Nemotron3Config& config,
                                  bool marker) {
  // The model goes into the configuration's subfolder, while the weight files and the marker lie
  // directly in the folder.
  const fs::path model = folder / config.hubSubdirectory() / config.modelFileName;
  if (config.splitGraph) {
    writeNemotron3SplitModel(model, config);
    writeNemotron3Projection(folder);
  } else {
    writeNemotron3MonolithicModel(model, config);
  }
  writeNemotron3SilenceEmbedding(folder);
  if (marker) writeNemotron3WeightsMarker(folder);
  return folder;
}

double nemotron3SlotToneFrequency(int slot) {
  // The FFT bin where the group's two middle bands meet.
  static const std::vector<double> frequencies = [] {
    AudioMelSpectrogram mel;
    const auto& bank = mel.getFilterbank();
    std::vector<double> result;
    for (int group = 0; group < S; ++group) {
      // The last band of the group's lower half and the first of its upper half; their peaks are
      // averaged to place the tone in the middle, away from neighbouring groups.
      const auto& lower = bank[static_cast<std::size_t>(group * kBandsPerGroup + kBandsPerGroup / 2 - 1)];
      const auto& upper = bank[static_cast<std::size_t>(group * kBandsPerGroup + kBandsPerGroup / 2)];
      const auto peak = [](const std::vector<float>& band) {
        return static_cast<double>(std::max_element(band.begin(), band.end()) - band.begin());
      };
      const double bin = std::round((peak(lower) + peak(upper)) / 2);
      result.push_back(bin * kSampleRate / mel.nFFT());
    }
    return result;
  }();
  // The checked access throws std::out_of_range for a slot outside 0 to 7.
  return frequencies.at(static_cast<std::size_t>(slot));
}

std::vector<float> nemotron3ToneAudio(double seconds,
                                      const std::vector<Nemotron3ToneStretch>& stretches) {
  constexpr double kFadeSamples = 0.01 * kSampleRate;
  const auto count = static_cast<std::size_t>(std::llround(seconds * kSampleRate));
  std::vector<float> audio(count, 0.0f);
  for (const auto& stretch : stretches) {
    const double omega = 2 * std::numbers::pi * nemotron3SlotToneFrequency(stretch.slot) / kSampleRate;
    const auto first = static_cast<std::size_t>(std::max<long long>(0, std::llround(stretch.start * kSampleRate)));
    // Negative times are raised to 0 before the conversion to unsigned, and the end is limited to
    // the audio's length. A stretch that ends before it starts adds nothing.
    const auto last = std::min(count, static_cast<std::size_t>(std::max<long long>(0, std::llround(stretch.end * kSampleRate))));
    for (std::size_t n = first; n < last; ++n) {
      // Raised-cosine edges: an abrupt start or stop would splatter into the other groups.
      const double edge = std::min(static_cast<double>(n - first), static_cast<double>(last - 1 - n));
      const double fade = edge >= kFadeSamples ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * edge / kFadeSamples);
      // Samples are added, so overlapping stretches mix into simultaneous speakers. The phase
      // counts from the start of the audio, not of the stretch.
      audio[n] += static_cast<float>(kNemotron3ToneAmplitude * fade * std::sin(omega * static_cast<double>(n)));
    }
  }
  return audio;
}

}  // namespace sonarelle::testing
