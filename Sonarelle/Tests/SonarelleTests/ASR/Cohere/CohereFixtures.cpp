/*
 * Builds miniature models op by op whose output can be worked out by hand, writes them where
 * CoherePipeline::loadModels looks for them, and supplies audio, a front end and model doubles.
 * The encoder turns one mel row into hidden states; the decoder uses the ones in its first key
 * cache as a step counter, so its choices show whether the caller feeds the caches back. Model
 * files must be on disk before loading. RecordingModel stands in front of a model and notes the
 * inputs of each call before passing it on, with a mutex guarding its call list and last output.
 */
#include "CohereFixtures.h"

#include <cmath>
#include <fstream>
#include <utility>

#include "ASR/Cohere/CohereAsrConfig.h"
#include "ModelRuntime/Builder/ModelBuilder.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "ModelRuntimeTestSupport/MLModelDouble.h"

namespace sonarelle::testing {
namespace {

namespace mil = platform::mil;
using mil::BuilderValue;
using mil::DataType;
using platform::MLMultiArrayDataType;

// Types other than the three named become fp32, so a fixture cache declared with another type is
// written as fp32 without an error.
DataType builderType(MLMultiArrayDataType type) {
  switch (type) {
    case MLMultiArrayDataType::float16: return DataType::fp16;
    case MLMultiArrayDataType::int32: return DataType::int32;
    case MLMultiArrayDataType::float64: return DataType::fp64;
    default: return DataType::fp32;
  }
}

// The cast op takes its target type as text. Each type builderType can return needs its name here,
// or the cast would give fp32 and no longer match the cache type.
const char* builderTypeName(DataType type) {
  switch (type) {
    case DataType::fp16: return "fp16";
    case DataType::int32: return "int32";
    case DataType::fp64: return "fp64";
    default: return "fp32";
  }
}

}  // namespace

void writeFixtureEncoder(const std::filesystem::path& directory, EncoderKind kind) {
  constexpr int kFrames = 3500;
  mil::ModelBuilder builder;
  auto& f = builder.function();
  auto features = f.input("input_features", DataType::fp32, {1, 128, kFrames});
  auto length = f.input("feature_length", DataType::int32, {1});

  // Cuts out mel row 0 as [1, 1, 3500]; the other 127 rows have no effect on the output.
  auto row = f.op("slice_by_index", {{"x", features}, {"begin", f.ints({0, 0, 0})},
                                     {"end", f.ints({1, 1, kFrames})}});
  // 438 * 8 = 3504, so four zeros follow the last mel frame and the reshape below comes out even.
  // Encoder frame 437 sums mel frames 3496 to 3499 and the four zeros, still divided by 8.
  const int padded = kFixtureEncoderFrames * 8;
  row = f.op("pad", {{"x", row}, {"pad", f.ints({0, 0, 0, 0, 0, padded - kFrames})},
                     {"mode", f.text("constant")}, {"constant_val", f.scalar(0.0f)}});
  auto groups = f.op("reshape", {{"x", row}, {"shape", f.ints({1, kFixtureEncoderFrames, 8})}});
  auto means = f.op("reduce_mean", {{"x", groups}, {"axes", f.ints({2})}, {"keep_dims", f.boolean(true)}});
  auto lengths = f.op("cast", {{"x", length}, {"dtype", f.text("fp32")}});
  lengths = f.op("reshape", {{"x", lengths}, {"shape", f.ints({1, 1, 1})}});
  lengths = f.op("tile", {{"x", lengths}, {"reps", f.ints({1, kFixtureEncoderFrames, 1})}});
  // Multiplying the means by zero gives filler of shape [1, 438, 1] for channels 2 and 3, which
  // brings the concat to kFixtureHiddenWidth.
  auto zeros = f.op("mul", {{"x", means}, {"y", f.scalar(0.0f)}});
  auto hidden = f.op("concat", {{"values", std::vector<BuilderValue>{means, lengths, zeros, zeros}},
                                {"axis", f.scalar(2)}, {"interleave", f.boolean(false)}});
  // In half precision, whole numbers between 2048 and 4096 keep only even values: a feature length
  // of 3500 survives this cast, 3499 does not.
  if (kind == EncoderKind::float16) hidden = f.op("cast", {{"x", hidden}, {"dtype", f.text("fp16")}});
  // The same data as one flat array of 438 * 4 = 1752 values.
  if (kind == EncoderKind::rank1) {
    hidden = f.op("reshape", {{"x", hidden}, {"shape", f.ints({kFixtureEncoderFrames * kFixtureHiddenWidth})}});
  }
  f.output(hidden, "hidden_states");
  builder.write((directory / "cohere_encoder.mlmodelc").string());
}

// With script {3, 5} and the caches carried back, step 0 sums to 0 and scores 3, step 1 sums to 1
// and scores 5, and step 2 sums to 2, is held at index 1 and scores 5 again. The script must have
// at least one entry.
void writeFixtureDecoder(const std::filesystem::path& directory, const FixtureDecoder& decoder) {
  using namespace CohereAsrConfig;
  const int length = decoder.cacheLength;
  const DataType cacheType = builderType(decoder.cacheType);
  mil::ModelBuilder builder;
  auto& f = builder.function();
  f.input("input_id", DataType::int32, {1, 1});
  auto position = f.input("position_id", DataType::int32, {1, 1});
  f.input("encoder_hidden_states", DataType::fp32, {1, kFixtureEncoderFrames, kFixtureHiddenWidth});
  f.input("cross_attention_mask", cacheType, {1, 1, 1, kFixtureEncoderFrames});
  if (decoder.variant.usesStaticSelfMask()) {
    f.input("attention_mask", cacheType, {1, 1, 1, decoder.maskLength.value_or(length)});
  } else {
    // The last extent may be anything from 1 to the cache length, so a caller can pass a mask that
    // gains one slot per step.
    mil::BuilderInputOptions growing;
    growing.ranges = {{1, 1}, {1, 1}, {1, 1}, {1, length}};
    f.input("attention_mask", cacheType, {1, 1, 1, length}, growing);
  }
  std::vector<BuilderValue> caches;
  // Key caches go in first, then value caches, each in layer order. The output names below are
  // derived from this order.
  for (const char* kind : {"k_cache_", "v_cache_"}) {
    for (int layer = 0; layer < numDecoderLayers; ++layer) {
      caches.push_back(f.input(kind + std::to_string(layer), cacheType, {1, numDecoderHeads, length, headDim}));
    }
  }

  // The steps so far: how many ones the pipeline carried back in k_cache_0.
  auto asFloat = f.op("cast", {{"x", caches[0]}, {"dtype", f.text("fp32")}});
  auto steps = f.op("reduce_sum", {{"x", asFloat}, {"axes", f.ints({0, 1, 2, 3})}, {"keep_dims", f.boolean(false)}});
  steps = f.op("reshape", {{"x", steps}, {"shape", f.ints({1})}});
  auto index = f.op("cast", {{"x", steps}, {"dtype", f.text("int32")}});
  // Holds the index at the last entry of the script as the caller gave it, so steps past the end
  // never read outside the gather table.
  index = f.op("minimum", {{"x", index}, {"y", f.scalar(static_cast<int32_t>(decoder.script.size()) - 1)}});
  std::vector<int32_t> script(decoder.script.begin(), decoder.script.end());
  if (script.size() < 2) script.push_back(script.back());  // a gather table of at least two
  auto token = f.op("gather", {{"x", f.ints(script)}, {"indices", index}, {"axis", f.scalar(0)}});
  token = f.op("reshape", {{"x", token}, {"shape", f.ints({1, 1})}});
  // The token has shape [1, 1], so the one-hot axis added at the end makes the logits [1, 1,
  // vocabSize], with a single highest score.
  f.output(f.op("one_hot", {{"indices", token}, {"one_hot_vector_size", f.scalar(vocabSize)},
                            {"axis", f.scalar(-1)}, {"on_value", f.scalar(10.0f)},
                            {"off_value", f.scalar(0.0f)}}),
           "logits");

  // Turns position p into a cache-shaped array with a single one: [1, 1, length] from the one-hot,
  // [1, 1, length, 1] after the reshape, then zeros padded behind the head and channel axes,
  // leaving the one at [0, 0, p, 0].
  auto mark = f.op("one_hot", {{"indices", position}, {"one_hot_vector_size", f.scalar(length)},
                               {"axis", f.scalar(-1)}, {"on_value", f.scalar(1.0f)},
                               {"off_value", f.scalar(0.0f)}});
  mark = f.op("reshape", {{"x", mark}, {"shape", f.ints({1, 1, length, 1})}});
  mark = f.op("pad", {{"x", mark}, {"pad", f.ints({0, 0, 0, numDecoderHeads - 1, 0, 0, 0, headDim - 1})},
                      {"mode", f.text("constant")}, {"constant_val", f.scalar(0.0f)}});
  // The mark is fp32 up to here and must have the type of the cache it is added to.
  mark = f.op("cast", {{"x", mark}, {"dtype", f.text(builderTypeName(cacheType))}});
  for (std::size_t i = 0; i < caches.size(); ++i) {
    // The first eight caches are keys and the rest values, which matches the inputs as long as
    // numDecoderLayers is 8. Example: i = 10 gives "v_cache_2_out".
    const std::string name = (i < 8 ? "k_cache_" : "v_cache_") + std::to_string(i % 8) + "_out";
    f.output(i == 0 ? f.op("add", {{"x", caches[0]}, {"y", mark}}) : f.op("identity", {{"x", caches[i]}}), name);
  }
  builder.write((directory / decoder.variant.compiledFileName()).string());
}

// Binary mode keeps the bytes unchanged, so malformed JSON can be written too. An existing file is
// replaced; the directory must already exist, because the stream does not create it.
void writeVocabulary(const std::filesystem::path& directory, const std::string& text) {
  std::ofstream(directory / "vocab.json", std::ios::binary) << text;
}

// The tenth step arrives with nine ones in the cache and so scores generated[0]. With an empty
// `generated` the decoder keeps scoring the pad id.
std::vector<int> afterPrompt(const std::vector<int>& generated) {
  std::vector<int> script(9, CohereAsrConfig::SpecialTokens::padToken);
  script.insert(script.end(), generated.begin(), generated.end());
  return script;
}

// The one directory serves as encoder, decoder and vocabulary directory, so the three files must
// be written before the load.
CoherePipeline::LoadedModels writeAndLoadFixture(const std::filesystem::path& directory,
                                                 const FixtureDecoder& decoder, EncoderKind encoder,
                                                 const std::string& vocabulary) {
  writeFixtureEncoder(directory, encoder);
  writeFixtureDecoder(directory, decoder);
  writeVocabulary(directory, vocabulary);
  return CoherePipeline::loadModels(directory, directory, directory, decoder.variant);
}

// At 16 kHz a hop of 160 gives 100 frames per second, so 35 s of audio fill the 3500 frames the
// fixture encoder takes.
CohereMelSpectrogram::Config fixtureMelConfig() {
  return CohereMelSpectrogram::Config{
      .sampleRate = 16000,
      .winLength = 400,
      .hopLength = 160,
      .nMels = 128,
      .fMin = 0.0f,
      .fMax = 8000.0f,
      .preemph = 0.97f,
      .magPower = 2.0f,
      .logZeroGuard = std::ldexp(1.0f, -24),
      .cmvnEpsilon = 1e-5f,
  };
}

std::unique_ptr<CohereMelSpectrogram> fixtureMel() {
  return std::make_unique<CohereMelSpectrogram>(fixtureMelConfig());
}

std::vector<float> noise(std::size_t samples, std::uint32_t seed) {
  std::vector<float> audio(samples);
  std::uint32_t state = seed;
  for (float& sample : audio) {
    // Unsigned arithmetic wraps modulo 2^32, so the sequence depends on the seed alone and not on
    // a library's distribution.
    state = state * 1664525u + 1013904223u;
    // The upper 24 bits fit a float exactly and divide to [0, 1), so samples lie in [-0.5, 0.5).
    sample = static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 0.5f;
  }
  return audio;
}

std::shared_ptr<platform::MLModel> describedModel(
    std::map<std::string, platform::MLFeatureDescription> inputs) {
  platform::MLModelDescription description;
  // The map key becomes the feature's own name, since arrayInput leaves that field unset.
  for (auto& [name, feature] : inputs) {
    feature.name = name;
    description.inputDescriptionsByName.emplace(name, feature);
  }
  return std::make_shared<platform::MLModelDouble>(std::move(description));
}

platform::MLFeatureDescription arrayInput(std::vector<int> shape, MLMultiArrayDataType type,
                                          platform::MLMultiArrayShapeConstraint constraint) {
  platform::MLFeatureDescription feature;
  feature.type = platform::MLFeatureType::multiArray;
  feature.multiArrayConstraint = platform::MLMultiArrayConstraint{std::move(shape), type, std::move(constraint)};
  return feature;
}

// The base class is initialised first, so `inner` is read for its description and configuration
// before it is moved from. It must not be null.
RecordingModel::RecordingModel(std::shared_ptr<platform::MLModel> inner,
                               std::set<std::string> recordedValues)
    : MLModel(inner->modelDescription(), inner->configuration()),
      inner_(std::move(inner)),
      recordedValues_(std::move(recordedValues)) {}

std::vector<RecordingModel::Call> RecordingModel::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::shared_ptr<platform::MLFeatureProvider> RecordingModel::predict(
    const platform::MLFeatureProvider& input, platform::MLState* state,
    const platform::MLPredictionOptions& options) {
  return record(input, state, options, false);
}

std::shared_ptr<platform::MLFeatureProvider> RecordingModel::predictAsync(
    const platform::MLFeatureProvider& input, platform::MLState* state,
    const platform::MLPredictionOptions& options) {
  return record(input, state, options, true);
}

// Works in three stages: note the inputs under the lock, run the wrapped model without it, then
// store the output under the lock again. Leaving the lock free during the prediction lets calls()
// be read meanwhile. If predictions overlap, the one that finishes last sets the output the next
// call is compared with.
std::shared_ptr<platform::MLFeatureProvider> RecordingModel::record(
    const platform::MLFeatureProvider& input, platform::MLState* state,
    const platform::MLPredictionOptions& options, bool asynchronous) {
  std::shared_ptr<platform::MLFeatureProvider> output;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Call call;
    call.asynchronous = asynchronous;
    for (const std::string& name : input.featureNames()) {
      const std::shared_ptr<platform::MLMultiArray> array = input.featureValue(name)->multiArrayValue();
      if (!array) continue;
      Input recorded;
      recorded.shape = array->shape();
      recorded.dataType = array->dataType();
      if (recordedValues_.count(name)) recorded.values = platform::valuesOf(*array);
      if (lastOutput_) {
        const std::optional<platform::MLFeatureValue> previous = lastOutput_->featureValue(name + "_out");
        // Compares pointers, not contents: "k_cache_0" counts as handed back only if it is the
        // same array object as the last "k_cache_0_out". An equal copy does not count, and on the
        // first call the flag stays false.
        recorded.handedBackFromLastCall = previous && previous->multiArrayValue() == array;
      }
      call.inputs.emplace(name, std::move(recorded));
    }
    // The call is stored before the model runs, so a prediction that throws still appears in the
    // list.
    calls_.push_back(std::move(call));
  }
  // The wrapped model takes the state by reference, so a null state has to go to the overload
  // without one.
  if (state != nullptr) {
    output = asynchronous ? inner_->predictionAsync(input, *state, options)
                          : inner_->prediction(input, *state, options);
  } else {
    output = asynchronous ? inner_->predictionAsync(input, options) : inner_->prediction(input, options);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  lastOutput_ = output;
  return output;
}

}  // namespace sonarelle::testing
