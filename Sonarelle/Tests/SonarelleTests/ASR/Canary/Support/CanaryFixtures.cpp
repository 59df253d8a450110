/*
 * Builds small Canary models whose output can be worked out by hand, and audio to match. A token
 * is coded as a constant sample level; the preprocessor averages each hop, the encoder keeps every
 * eighth average, the decoder moves those levels to the rows where the manager looks for them, and
 * the projection picks the token nearest to the level. The stages share the constants below and
 * must change together. A cached loader and an input-recording wrapper let tests reuse and observe
 * the models.
 */
#include "CanaryFixtures.h"

#include <fstream>
#include <utility>

#include "ModelNames/AsrModelNames.h"
#include "ModelRuntime/Builder/ModelBuilder.h"
#include "ModelRuntime/MLFeatureProvider.h"
#include "ModelRuntime/MLMultiArray.h"
#include "TemporaryDirectory.h"

namespace sonarelle::testing {

namespace {

using platform::mil::BuilderValue;
using platform::mil::DataType;
using platform::mil::ModelBuilder;

// A power of two, so the division in canaryTokenLevel() is exact in float32.
constexpr int kVocabulary = 16384;
constexpr int kSamples = 240000;
constexpr int kHop = 160;
constexpr int kMelFrames = 1501;
constexpr int kFrames = 188;
constexpr int kHidden = 1024;
// Must outweigh any closeness score. For levels from 0 to 1 the largest squared distance is about
// 16,384² ≈ 2.7e8, well below 1e10.
constexpr float kEndBonus = 1e10f;

void write(const ModelBuilder& builder, const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  if (path.extension() == ".mlpackage") {
    builder.writePackage(path.string());
  } else {
    builder.write(path.string());
  }
}

std::string extension(const CanaryFolderOptions& options) { return options.asPackages ? ".mlpackage" : ".mlmodelc"; }

}  // namespace

// The half puts the level on the token's centre in the projection: token 9 becomes 9.5 / 16,384,
// which scales back to 9.5, so rounding errors below half a token do no harm.
float canaryTokenLevel(int token) { return (static_cast<float>(token) + 0.5f) / kVocabulary; }

std::vector<float> canaryTokenAudio(const std::vector<int>& tokens) {
  std::vector<float> samples;
  samples.reserve(tokens.size() * kCanaryBlockSamples);
  for (int token : tokens) samples.insert(samples.end(), kCanaryBlockSamples, canaryTokenLevel(token));
  return samples;
}

std::string canaryTokenText(const std::vector<int>& tokens) {
  std::string text;
  for (int token : tokens) {
    // Ids 0 to 4 are the special pieces of the vocabulary and have no text: {3, 7, 12} gives "w7
    // w12".
    if (token < 5) continue;
    if (!text.empty()) text += ' ';
    text.append("w").append(std::to_string(token));
  }
  return text;
}

std::string canaryVocabularyJson() {
  std::string json = R"({"0": "<|nospeech|>", "1": "<|unk|>", "2": "<|pad|>", "3": "<|endoftext|>", )"
                     R"("4": "<|startoftranscript|>")";
  // Every id up to the vocabulary size gets a piece that contains its number, so decoded text
  // shows which tokens were chosen. Id 3, the end of text, has to agree with the bonus in the
  // projection.
  for (int id = 5; id < kVocabulary; ++id) {
    json.append(", \"").append(std::to_string(id)).append("\": \"\u2581w").append(std::to_string(id)).append("\"");
  }
  return json + "}";
}

void writeCanaryPreprocessor(const std::filesystem::path& path) {
  ModelBuilder builder;
  auto& f = builder.function();
  auto signal = f.input("audio_signal", DataType::fp32, {1, kSamples});
  auto length = f.input("audio_length", DataType::int32, {1});
  auto x = f.op("expand_dims", {{"x", signal}, {"axes", f.ints({1})}});  // [1, 1, N]
  // A convolution with equal weights is the mean of each hop. One hop of zeros behind the signal
  // gives (240,000 + 160 − 160) / 160 + 1 = 1,501 frames.
  auto means = f.op("conv", {{"x", x},
                             {"weight", f.floats(DataType::fp32, {1, 1, kHop},
                                                 std::vector<float>(kHop, 1.0f / kHop), "mean")},
                             {"strides", f.ints({kHop})},
                             {"pad_type", f.text("custom")},
                             {"pad", f.ints({0, kHop})}});  // [1, 1, 1501]
  f.output(f.op("tile", {{"x", means}, {"reps", f.ints({1, 128, 1})}}), "processed");
  // Adding 159 before the division rounds up: 16,000 samples give 100 frames, 16,001 give 101, and
  // 0 stays 0.
  auto frames = f.op("floor_div", {{"x", f.op("add", {{"x", length}, {"y", f.scalar(kHop - 1)}})},
                                   {"y", f.scalar(kHop)}});
  f.output(frames, "processed_length");
  write(builder, path);
}

void writeCanaryEncoder(const std::filesystem::path& path) {
  ModelBuilder builder;
  auto& f = builder.function();
  auto features = f.input("features", DataType::fp32, {1, 128, kMelFrames});
  auto length = f.input("features_length", DataType::int32, {1});
  // Channel 0 is enough because the preprocessor repeats one row over all 128. Frames 0, 8, …
  // 1,496 make 188.
  auto frames = f.op("slice_by_index", {{"x", features},
                                        {"begin", f.ints({0, 0, 0})},
                                        {"end", f.ints({1, 1, kMelFrames})},
                                        {"stride", f.ints({1, 1, 8})}});  // [1, 1, 188]
  f.output(f.op("tile", {{"x", frames}, {"reps", f.ints({1, kHidden, 1})}}), "encoder");
  f.output(f.op("floor_div", {{"x", f.op("add", {{"x", length}, {"y", f.scalar(7)}})}, {"y", f.scalar(8)}}),
           "encoder_length");
  write(builder, path);
}

void writeCanaryDecoder(const std::filesystem::path& path, const CanaryDecoderOptions& options) {
  const int length = options.length;
  ModelBuilder builder;
  auto& f = builder.function();
  // The ids and their mask are declared but not used: a row's output depends on its position
  // alone. Tests that care about these inputs have to record them.
  f.input("input_ids", DataType::int32, {1, length});
  f.input("decoder_mask", DataType::fp32, {1, length});
  // Time comes before channels here, the reverse of the encoder's [1, 1024, 188] output.
  auto embeddings = f.input("encoder_embeddings", DataType::fp32, {1, kFrames, kHidden});
  auto mask = f.input("encoder_mask", DataType::fp32, {1, kFrames});
  // Row p reads frame 2 (p − 9): 18 frames in front, enough behind for 2 L rows; padding frames
  // have mask 0, so they speak the end token.
  const int behind = std::max(0, 2 * length - 18 - kFrames);
  auto padFrames = [&](BuilderValue x) {
    return f.op("pad", {{"x", x}, {"pad", f.ints({0, 0, 18, behind, 0, 0})}, {"mode", f.text("constant")},
                        {"constant_val", f.scalar(0.0f)}});
  };
  auto level = padFrames(f.op("slice_by_index", {{"x", embeddings},
                                                 {"begin", f.ints({0, 0, 0})},
                                                 {"end", f.ints({1, kFrames, 1})}}));
  auto valid = padFrames(f.op("reshape", {{"x", mask}, {"shape", f.ints({1, kFrames, 1})}}));
  // The flag is the inverse of the padded mask, so it is 1 both for masked frames and for the
  // padding around them.
  auto ended = f.op("sub", {{"x", f.scalar(1.0f)}, {"y", valid}});
  auto pair = f.op("concat", {{"values", std::vector<BuilderValue>{level, ended}},
                              {"axis", f.scalar(2)},
                              {"interleave", f.boolean(false)}});
  auto rows = f.op("slice_by_index", {{"x", pair},
                                      {"begin", f.ints({0, 0, 0})},
                                      {"end", f.ints({1, 2 * length, 2})},
                                      {"stride", f.ints({1, 2, 1})}});  // [1, L, 2]
  // Channels 0 and 1 carry the level and the end flag; zeros fill the rest up to the width that
  // the projection takes.
  f.output(f.op("pad", {{"x", rows}, {"pad", f.ints({0, 0, 0, 0, 0, kHidden - 2})}, {"mode", f.text("constant")},
                        {"constant_val", f.scalar(0.0f)}}),
           "decoder");
  write(builder, path);
}

void writeCanaryProjection(const std::filesystem::path& path) {
  ModelBuilder builder;
  auto& f = builder.function();
  auto hidden = f.input("hidden", DataType::fp32, {1, kHidden});
  auto level = f.op("slice_by_index", {{"x", hidden}, {"begin", f.ints({0, 0})}, {"end", f.ints({1, 1})}});
  auto ended = f.op("slice_by_index", {{"x", hidden}, {"begin", f.ints({0, 1})}, {"end", f.ints({1, 2})}});
  std::vector<float> centres(kVocabulary), bonus(kVocabulary, 0.0f);
  for (int v = 0; v < kVocabulary; ++v) centres[v] = static_cast<float>(v) + 0.5f;
  bonus[3] = kEndBonus;
  auto distance = f.op("sub", {{"x", f.floats(DataType::fp32, {1, kVocabulary}, centres, "centres")},
                               {"y", f.op("mul", {{"x", level}, {"y", f.scalar(static_cast<float>(kVocabulary))}})}});
  // The negated square peaks at the nearest centre: the exact token scores 0, its neighbours −1.
  // The bonus added below counts only where the end flag is set.
  auto closeness = f.op("mul", {{"x", f.op("mul", {{"x", distance}, {"y", distance}})}, {"y", f.scalar(-1.0f)}});
  auto end = f.op("mul", {{"x", f.floats(DataType::fp32, {1, kVocabulary}, bonus, "bonus")}, {"y", ended}});
  f.output(f.op("add", {{"x", closeness}, {"y", end}}), "logits");
  write(builder, path);
}

void writeCanaryFolder(const std::filesystem::path& folder, CanaryPrecision precision,
                       const CanaryFolderOptions& options) {
  const std::string ext = extension(options);
  writeCanaryPreprocessor(folder / (std::string(ModelNames::Canary::preprocessor) + ext));
  writeCanaryEncoder(folder / (std::string(CanaryModels::encoderName(precision)) + ext));
  writeCanaryDecoder(folder / (std::string(CanaryModels::decoderName(precision)) + ext), options.decoder);
  writeCanaryProjection(folder / (std::string(ModelNames::Canary::projection) + ext));
  // Comes after the models because write() creates the folder and an ofstream would not.
  // Truncation lets a folder be written again.
  std::ofstream(folder / std::string(ModelNames::Canary::vocabularyFile), std::ios::trunc) << canaryVocabularyJson();
}

CanaryModels canaryFixtureModels() {
  // The models are built and loaded once per process under the lock. If loading throws, `models`
  // stays empty and the next call tries again. Callers get a copy that shares the loaded models.
  static std::mutex mutex;
  static std::optional<CanaryModels> models;
  static platform::testing::TemporaryDirectory folder;
  std::lock_guard lock(mutex);
  if (!models) {
    writeCanaryFolder(folder.path(), CanaryPrecision::fp16);
    models = CanaryModels::load(folder.path(), CanaryPrecision::fp16);
  }
  return *models;
}

CanaryInputRecorder::CanaryInputRecorder(std::shared_ptr<platform::MLModel> inner, std::vector<std::string> names,
                                         std::optional<platform::MLModelDescription> description)
    : MLModel(description ? *description : inner->modelDescription(), inner->configuration()),
      inner_(std::move(inner)),
      names_(std::move(names)) {}

// Returns a copy made under the lock, so the result stays valid while more calls are recorded.
std::vector<CanaryInputRecorder::Call> CanaryInputRecorder::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::shared_ptr<platform::MLFeatureProvider> CanaryInputRecorder::predict(const platform::MLFeatureProvider& input,
                                                                          platform::MLState*,
                                                                          const platform::MLPredictionOptions& options) {
  Call call;
  for (const std::string& name : names_) {
    const auto value = input.featureValue(name);
    const auto array = value ? value->multiArrayValue() : nullptr;
    // An input that is missing or not an array leaves no entry, so a test's at() on that name
    // throws.
    if (!array) continue;
    std::vector<double>& values = call[name];
    values.reserve(static_cast<std::size_t>(array->count()));
    for (int i = 0; i < array->count(); ++i) values.push_back((*array)[i]);
  }
  {
    // The lock covers just the append, not the inner prediction. Recording comes first, so a call
    // whose prediction throws is still listed.
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  return inner_->prediction(input, options);
}

}  // namespace sonarelle::testing
