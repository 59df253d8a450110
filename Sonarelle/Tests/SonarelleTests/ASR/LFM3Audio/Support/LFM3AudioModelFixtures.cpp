/*
 * Small models and doubles are made here whose outputs reveal their inputs, so a test can check
 * what reached them without real weights. An embedding row carries its id in channels 0 and 1, an
 * encoder row carries facts about the mel, conv and mask inputs in channels 0 to 3, and a stage
 * passes rows on but overwrites channel 2 with its count of filled cache slots.
 * stageFunctionShapes is the common list behind the pack configuration, the written programs and
 * the loaded sources, which keeps names and shapes in step. RecordingStage and ScriptedHead work
 * without program files and keep what they were called with.
 */
#include "LFM3AudioModelFixtures.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "ModelRuntime/Builder/ModelBuilder.h"
#include "ModelRuntime/MLFeatureValue.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "Numerics/Float16.h"

namespace sonarelle::testing {

namespace {

using platform::MLFeatureDescription;
using platform::MLFeatureType;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using platform::mil::BuilderValue;
using platform::mil::DataType;
using platform::mil::ModelBuilder;
using platform::mil::ModelFunctionBuilder;

constexpr int kHidden = 2048;
constexpr int kHeadDim = 64;
constexpr int kCache = 4096;

// Values past the row's head stay zero, and a hidden size below the head's length cuts the head
// short.
std::vector<std::uint16_t> rowHalves(std::int32_t id, int hidden) {
  std::vector<std::uint16_t> row(static_cast<std::size_t>(hidden), 0);
  const std::vector<float> head = embeddingRowHead(id);
  for (std::size_t i = 0; i < head.size() && i < row.size(); ++i) row[i] = platform::float32ToFloat16(head[i]);
  return row;
}

// "n<T>"; built by appending, which g++ 12 does not mistake for an overlapping copy.
std::string encoderFunctionName(int t) {
  std::string name = "n";
  name += std::to_string(t);
  return name;
}

// A zero column of the wanted height: adding a [1, 1] value to it broadcasts that value to every
// row.
BuilderValue zerosLike(ModelFunctionBuilder& f, int rows, int columns) {
  return f.floats(DataType::fp16, {rows, columns}, std::vector<float>(static_cast<std::size_t>(rows * columns), 0.0f));
}

// Each column of "emb" reports on one input: 0 a mel value per token, 1 the first conv value, 2
// the sum of m1, 3 the number of open mask entries in the token's row.
void addEncoderFunction(ModelBuilder& b, int t, const EncoderFixtureOptions& options) {
  auto& f = b.function(encoderFunctionName(t));
  // Eight mel columns per token after eight leading ones: 104 for t = 12. The wrong size adds one
  // column at the end, which the slice below never reaches, so the function still builds and only
  // its input shape differs.
  const int columns = 8 * t + 8 + (options.wrongMelSize ? 1 : 0);
  auto mel = f.input("mel", DataType::fp16, {1, 128, columns});
  auto m1 = f.input("m1", DataType::fp16, {4 * t + 4});
  f.input("m2", DataType::fp16, {2 * t + 2});
  // The width is the 31 entries held in k and v plus the t new ones.
  auto mask = f.input("mask", DataType::fp16, {t, 31 + t});
  std::optional<BuilderValue> conv;
  // Without conv the function has neither the "conv" input nor the "conv_out" output, and column 1
  // stays zero.
  if (!options.withoutConv) conv = f.input("conv", DataType::fp16, {1, 64, 4});
  auto k = f.input("k", DataType::fp16, {1, 31, 64});
  auto v = f.input("v", DataType::fp16, {1, 31, 64});

  // Takes mel bin 0 at columns 8, 16, …, 8t, skipping the leading eight. Token i thus shows column
  // 8 · (i + 1); for t = 12 the last one is 96.
  auto firstFrames = f.op("slice_by_index", {{"x", mel},
                                             {"begin", f.ints({0, 0, 8})},
                                             {"end", f.ints({1, 1, 8 * t + 8})},
                                             {"stride", f.ints({1, 1, 8})}});
  auto column0 = f.op("reshape", {{"x", firstFrames}, {"shape", f.ints({t, 1})}});
  auto zeros = zerosLike(f, t, 1);
  BuilderValue column1 = zeros;
  if (conv) {
    auto first = f.op("slice_by_index", {{"x", *conv}, {"begin", f.ints({0, 0, 0})}, {"end", f.ints({1, 1, 1})}});
    column1 = f.op("add", {{"x", zeros}, {"y", f.op("reshape", {{"x", first}, {"shape", f.ints({1, 1})}})}});
  }
  auto m1Sum = f.op("reduce_sum", {{"x", m1}, {"axes", f.ints({0})}, {"keep_dims", f.boolean(true)}});
  auto column2 = f.op("add", {{"x", zeros}, {"y", f.op("reshape", {{"x", m1Sum}, {"shape", f.ints({1, 1})}})}});
  // A mask entry above -1 counts as open, so 0 is open and a large negative value is closed. The
  // cast turns the booleans into numbers that can be summed: a fully open row for t = 12 gives 31
  // + 12 = 43.
  auto open = f.op("greater", {{"x", mask}, {"y", f.scalar(-1.0f, DataType::fp16)}});
  auto openHalves = f.op("cast", {{"x", open}, {"dtype", f.text("fp16")}});
  auto column3 = f.op("reduce_sum", {{"x", openHalves}, {"axes", f.ints({1})}, {"keep_dims", f.boolean(true)}});
  auto head = f.op("concat", {{"values", std::vector<BuilderValue>{column0, column1, column2, column3}},
                              {"axis", f.scalar(1)},
                              {"interleave", f.boolean(false)}});
  // The pad list holds a before and after pair per axis, so only the column axis grows, at its
  // end: [t, 4] becomes [t, 2048].
  f.output(f.op("pad", {{"x", head}, {"pad", f.ints({0, 0, 0, kHidden - 4})}, {"mode", f.text("constant")}}), "emb");
  if (conv) f.output(f.op("add", {{"x", *conv}, {"y", f.scalar(1.0f, DataType::fp16)}}), "conv_out");
  // Adding 1 on each pass makes k, like conv above, a counter of chained calls: starting from
  // zeros and feeding each output back, the third call returns 3. v comes back unchanged, so
  // swapping the two shows.
  f.output(f.op("add", {{"x", k}, {"y", f.scalar(1.0f, DataType::fp16)}}), "k_out");
  f.output(f.op("identity", {{"x", v}}), "v_out");
}

// The cache holds a 1 for each slot written so far, and the function returns how many there are. A
// call with q 13 at write_pos 0 gives 13, and a following q 1 call at 13 gives 14. Writing a slot
// again does not raise the count.
void addStageFunction(ModelBuilder& b, const StageFunctionShape& stageFunction, int fifo) {
  auto& f = b.function(stageFunction.name);
  const int q = stageFunction.q;
  auto x = f.input("x", DataType::fp16, {1, q, kHidden});
  // These inputs take no part in the result; they are declared so that the signature has the names
  // and shapes stageDescription lists.
  for (const char* name : {"cos_g", "sin_g", "cos_s", "sin_s"}) f.input(name, DataType::fp16, {1, q, kHeadDim});
  f.input("mask_g", DataType::fp16, {1, 1, q, stageFunction.span});
  f.input("mask_s", DataType::fp16, {1, 1, q, fifo + q});
  f.input("onehot", DataType::fp16, {stageFunction.span});
  auto writePos = f.input("write_pos", DataType::int32, {1});
  // The state has the full cache length in every function, also in the one with span 512, so its
  // shape does not depend on which function runs.
  auto cache = f.state("cache", DataType::fp16, {1, kCache});

  std::vector<std::int32_t> positions(kCache);
  for (int i = 0; i < kCache; ++i) positions[static_cast<std::size_t>(i)] = i;
  auto slots = f.ints(positions);
  auto end = f.op("add", {{"x", writePos}, {"y", f.scalar(q)}});
  // Marks the half-open range from write_pos to write_pos + q, one slot per row of the call.
  auto inCall = f.op("logical_and", {{"x", f.op("greater_equal", {{"x", slots}, {"y", writePos}})},
                                     {"y", f.op("less", {{"x", slots}, {"y", end}})}});
  auto written = f.op("reshape", {{"x", f.op("cast", {{"x", inCall}, {"dtype", f.text("fp16")}})},
                                  {"shape", f.ints({1, kCache})}});
  // The maximum keeps the marks of earlier calls. The state is written back before the sum is
  // used, so the next call sees this call's slots as well.
  auto next = f.op("maximum", {{"x", f.op("read_state", {{"input", cache}})}, {"y", written}});
  f.operation("write_state", {{"input", cache}, {"data", next}});
  // Dropping the summed axis leaves shape [1], which broadcasts against [1, 1, 2048] below. As
  // fp16 the count is exact for every whole number up to 2048.
  auto sum = f.op("reduce_sum", {{"x", next}, {"axes", f.ints({1})}, {"keep_dims", f.boolean(false)}});

  // Two complementary masks: keep clears channel 2 of x, only places the count there. Whatever a
  // row had in channel 2, such as the encoder's m1 sum, is replaced, and all q rows get the same
  // count.
  std::vector<float> keep(kHidden, 1.0f), only(kHidden, 0.0f);
  keep[2] = 0.0f;
  only[2] = 1.0f;
  auto kept = f.op("mul", {{"x", x}, {"y", f.floats(DataType::fp16, {1, 1, kHidden}, keep)}});
  auto placed = f.op("mul", {{"x", f.floats(DataType::fp16, {1, 1, kHidden}, only)}, {"y", sum}});
  f.output(f.op("add", {{"x", kept}, {"y", placed}}), "h");
}

}  // namespace

MLFeatureDescription arrayFeature(const std::string& name, MLMultiArrayDataType type, std::vector<int> shape) {
  MLFeatureDescription feature;
  feature.name = name;
  feature.type = MLFeatureType::multiArray;
  feature.multiArrayConstraint = platform::MLMultiArrayConstraint{std::move(shape), type, {}};
  return feature;
}

platform::MLModelDescription headDescription(int vocab, int chunks, int k) {
  platform::MLModelDescription d;
  d.inputDescriptionsByName["h"] = arrayFeature("h", MLMultiArrayDataType::float16, {1, 1, kHidden});
  d.inputDescriptionsByName["rp"] = arrayFeature("rp", MLMultiArrayDataType::float16, {1, 1, vocab});
  d.outputDescriptionsByName["topk_v"] = arrayFeature("topk_v", MLMultiArrayDataType::float16, {1, chunks, k});
  d.outputDescriptionsByName["topk_i"] = arrayFeature("topk_i", MLMultiArrayDataType::int32, {1, chunks, k});
  return d;
}

// The id is split because fp16 holds every whole number only up to 2048. Id 5000 becomes 904 and
// 4, as 4 · 1024 + 904 = 5000.
std::vector<float> embeddingRowHead(std::int32_t id) {
  return {static_cast<float>(id % 1024), static_cast<float>(id / 1024)};
}

LFM3AudioEmbeddingTable embeddingTable(int vocab, int hidden) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(vocab) * hidden * 2);
  for (int id = 0; id < vocab; ++id) {
    for (std::uint16_t half : rowHalves(id, hidden)) {
      // Low byte first, the little-endian order of the table file: 1.0, which is 0x3C00, is stored
      // as 00 3C.
      bytes.push_back(static_cast<std::uint8_t>(half & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(half >> 8));
    }
  }
  return {vocab, hidden, platform::Data(std::move(bytes))};
}

// Each id must lie in 0 to vocab - 1, since a row is placed at its id times the row size: with
// hidden 2048, id 3 starts at byte 12288. A larger id would make the file longer than the table.
std::filesystem::path writeSparseEmbeddingTable(const std::filesystem::path& file, int vocab,
                                                const std::vector<std::int32_t>& written, int hidden) {
  std::filesystem::create_directories(file.parent_path());
  const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (descriptor < 0) throw std::runtime_error("cannot write " + file.string());
  const off_t rowBytes = static_cast<off_t>(hidden) * 2;
  // Setting the length first gives the file its full size, and rows never written read as zeros.
  // Failures are gathered in ok rather than thrown at once, so the descriptor is closed before the
  // exception leaves.
  bool ok = ::ftruncate(descriptor, rowBytes * vocab) == 0;
  for (std::int32_t id : written) {
    const std::vector<std::uint16_t> row = rowHalves(id, hidden);  // little-endian host
    ok = ok && ::pwrite(descriptor, row.data(), static_cast<std::size_t>(rowBytes), rowBytes * id) == rowBytes;
  }
  ::close(descriptor);
  if (!ok) throw std::runtime_error("cannot write " + file.string());
  return file;
}

std::filesystem::path writeEncoderModel(const std::filesystem::path& directory,
                                        const EncoderFixtureOptions& options) {
  ModelBuilder b;
  for (int t : options.tokens) addEncoderFunction(b, t, options);
  return b.write((directory / "AudioEncoder-fp16.mlmodelc").string());
}

// Opens the same model once per token count, choosing the function by name. Every count asked for
// must be among the options.tokens the file was written with.
std::map<int, std::shared_ptr<platform::MLModel>> loadEncoderFunctions(const std::filesystem::path& model,
                                                                       const std::vector<int>& tokens) {
  std::map<int, std::shared_ptr<platform::MLModel>> functions;
  for (int t : tokens) {
    platform::MLModelConfiguration configuration;
    configuration.functionName = encoderFunctionName(t);
    functions[t] = platform::MLModel::load(model, configuration);
  }
  return functions;
}

// Each entry is name, q and span. Programs, configuration and source keys are all derived from
// this list, so a new function belongs here and needs a name of its own.
const std::vector<StageFunctionShape>& stageFunctionShapes() {
  static const std::vector<StageFunctionShape> specs = {
      {"decode_512", 1, 512}, {"decode", 1, kCache}, {"prefill_13", 13, kCache},
      {"prefill_16", 16, kCache}, {"prefill_64", 64, kCache}};
  return specs;
}

LFM3AudioPackConfig stagePackConfig(int vocab) {
  LFM3AudioPackConfig config;
  config.hiddenSize = kHidden;
  config.vocabSize = vocab;
  config.headDim = kHeadDim;
  config.cacheLen = kCache;
  // Must equal the fifo length 128 given to addStageFunction by the two writers below, as it sets
  // the width of "mask_s": 128 + 13 = 141 for prefill_13.
  config.fifoLen = 128;
  config.slidingWindow = 512;
  config.rope = {{"full", {1000000.0, 32}}, {"sliding", {10000.0, 16}}};
  config.embedding = {"embed_tokens.f16.bin", {vocab, kHidden}};
  std::vector<LFM3AudioPackConfig::Function> functions;
  for (const StageFunctionShape& stageFunction : stageFunctionShapes()) {
    functions.push_back({stageFunction.name, stageFunction.q, stageFunction.span, stageFunction.q == 1 ? "decode" : "prefill", std::nullopt});
  }
  config.stages = {{"stage0.mlpackage", functions}, {"stage1.mlpackage", functions}};
  // Both buckets have a prefill function of that q in the list; 13 has a function but is no
  // bucket.
  config.prefill = {{16, 64}, true};
  // The chunk size is rounded up so that four chunks cover the whole vocabulary: 64 gives 16, and
  // 66 gives 17, enough for 68 ids.
  config.topk = LFM3AudioPackConfig::TopK{16, 4, (vocab + 3) / 4};
  config.head = {"head.mlpackage"};
  return config;
}

// Describes the same interface as the programs of addStageFunction, state included, so a double
// built from it can stand where a loaded stage would. Keep the two in step.
platform::MLModelDescription stageDescription(int q, int span, int fifo) {
  platform::MLModelDescription d;
  auto add = [&](const std::string& name, MLMultiArrayDataType type, std::vector<int> shape) {
    d.inputDescriptionsByName[name] = arrayFeature(name, type, std::move(shape));
  };
  add("x", MLMultiArrayDataType::float16, {1, q, kHidden});
  for (const char* name : {"cos_g", "sin_g", "cos_s", "sin_s"}) add(name, MLMultiArrayDataType::float16, {1, q, kHeadDim});
  add("mask_g", MLMultiArrayDataType::float16, {1, 1, q, span});
  add("mask_s", MLMultiArrayDataType::float16, {1, 1, q, fifo + q});
  add("onehot", MLMultiArrayDataType::float16, {span});
  add("write_pos", MLMultiArrayDataType::int32, {1});
  MLFeatureDescription state;
  state.name = "cache";
  state.type = MLFeatureType::state;
  state.stateConstraint = platform::MLStateConstraint{{1, kCache}, MLMultiArrayDataType::float16};
  d.stateDescriptionsByName["cache"] = state;
  d.outputDescriptionsByName["h"] = arrayFeature("h", MLMultiArrayDataType::float16, {1, q, kHidden});
  return d;
}

// The two programs are alike, and their position in the returned list is the stage number that
// stageSources puts into its keys.
std::vector<std::filesystem::path> writeStagePrograms(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> programs;
  for (int stage = 0; stage < 2; ++stage) {
    ModelBuilder b;
    for (const StageFunctionShape& stageFunction : stageFunctionShapes()) addStageFunction(b, stageFunction, 128);
    programs.emplace_back(b.write((directory / ("stage" + std::to_string(stage) + ".mlmodelc")).string()));
  }
  return programs;
}

void writeStageProgramPackage(const std::filesystem::path& package) {
  ModelBuilder b;
  for (const StageFunctionShape& stageFunction : stageFunctionShapes()) addStageFunction(b, stageFunction, 128);
  b.writePackage(package.string());
}

// Keys look like "1:prefill_13". deferred holds q values, not names, so 1 defers both decode
// functions, in every stage.
std::map<std::string, LFM3AudioStageModel> stageSources(const std::vector<std::filesystem::path>& programs,
                                                        const std::set<int>& deferred,
                                                        std::shared_ptr<std::map<std::string, int>> loads) {
  std::map<std::string, LFM3AudioStageModel> sources;
  for (std::size_t stage = 0; stage < programs.size(); ++stage) {
    for (const StageFunctionShape& stageFunction : stageFunctionShapes()) {
      const std::string key = std::to_string(stage) + ":" + stageFunction.name;
      platform::MLModelConfiguration configuration;
      configuration.functionName = stageFunction.name;
      const std::filesystem::path program = programs[stage];
      if (!deferred.contains(stageFunction.q)) {
        sources.emplace(key, LFM3AudioStageModel::loaded(platform::MLModel::load(program, configuration)));
        continue;
      }
      // Everything is captured by value because the loader may run long after this function has
      // returned; the shared pointer keeps the counter alive until then.
      sources.emplace(key, LFM3AudioStageModel::deferred([program, configuration, loads, key] {
        // Counted before the load, so an attempt that throws is counted too. A null loads switches
        // the counting off.
        if (loads) ++(*loads)[key];
        return platform::MLModel::load(program, configuration);
      }));
    }
  }
  return sources;
}

RecordingStage::RecordingStage(int q, int span, int fifo) : RecordingStage(stageDescription(q, span, fifo)) {}

RecordingStage::RecordingStage(platform::MLModelDescription description) : MLModelDouble(std::move(description)) {
  setHandler([this](const Call& call) {
    Record record;
    record.state = call.state;
    for (const std::string& name : call.input.featureNames()) {
      auto array = call.input.featureValue(name)->multiArrayValue();
      if (!array) continue;
      record.values[name] = platform::valuesOf(*array);
      // Only the address is kept, not the array, so a test may compare it to see whether a buffer
      // was reused but must not read through it.
      record.arrays[name] = array.get();
    }
    const auto value = call.input.featureValue("x");
    auto x = value ? value->multiArrayValue() : nullptr;
    // Thrown before the record is stored, so a call without x is missing from calls().
    if (!x) throw platform::MLModelError(platform::MLModelError::Kind::featureType, "no input x");
    auto h = MLMultiArray::make(x->shape(), x->dataType());
    // Returns x unchanged as h, copied as raw 16-bit values, so x must have a 16-bit type. Unlike
    // the written stage programs, this double puts no slot count into channel 2.
    std::copy_n(static_cast<const std::uint16_t*>(x->dataPointer()), x->count(),
                static_cast<std::uint16_t*>(h->dataPointer()));
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(record));
    return std::map<std::string, platform::MLFeatureValue>{{"h", platform::MLFeatureValue(h)}};
  });
}

std::shared_ptr<platform::MLState> RecordingStage::makeState() {
  if (failsToMakeStates_) throw platform::MLModelError(platform::MLModelError::Kind::generic, "no state");
  return MLModelDouble::makeState();
}

// An index past the last stored call throws, and so does a negative one, which the cast turns into
// a huge value. The result is a copy, unaffected by later calls.
std::map<std::string, std::vector<double>> RecordingStage::call(int index) const {
  std::lock_guard lock(mutex_);
  return calls_.at(static_cast<std::size_t>(index)).values;
}

int RecordingStage::calls() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(calls_.size());
}

std::map<std::string, const platform::MLMultiArray*> RecordingStage::arrays(int index) const {
  std::lock_guard lock(mutex_);
  return calls_.at(static_cast<std::size_t>(index)).arrays;
}

const platform::MLState* RecordingStage::state(int index) const {
  std::lock_guard lock(mutex_);
  return calls_.at(static_cast<std::size_t>(index)).state;
}

ScriptedHead::ScriptedHead(int vocab, int chunks, int k, std::vector<Answer> script)
    : MLModelDouble(headDescription(vocab, chunks, k)), script_(std::move(script)) {
  setHandler([this, chunks, k](const Call& call) {
    auto h = call.input.featureValue("h")->multiArrayValue();
    std::lock_guard lock(mutex_);
    hiddens_.push_back(platform::valuesOf(*h));
    // Calls beyond the script repeat its last answer; an empty script throws. The hidden values
    // are stored before this, so they are kept even then.
    const Answer& answer = script_.at(std::min(static_cast<std::size_t>(call.index), script_.size() - 1));
    auto values = MLMultiArray::make({1, chunks, k}, MLMultiArrayDataType::float16);
    auto indices = MLMultiArray::make({1, chunks, k}, MLMultiArrayDataType::int32);
    // Entries run chunk by chunk: entry e is rank e mod k of chunk e ÷ k. An answer needs at least
    // chunks · k values and indices, or at() throws.
    for (int e = 0; e < chunks * k; ++e) {
      static_cast<std::uint16_t*>(values->dataPointer())[e] =
          platform::float32ToFloat16(answer.values.at(static_cast<std::size_t>(e)));
      static_cast<std::int32_t*>(indices->dataPointer())[e] = answer.indices.at(static_cast<std::size_t>(e));
    }
    return std::map<std::string, platform::MLFeatureValue>{{"topk_v", platform::MLFeatureValue(values)},
                                                           {"topk_i", platform::MLFeatureValue(indices)}};
  });
}

std::vector<std::vector<double>> ScriptedHead::hiddens() const {
  std::lock_guard lock(mutex_);
  return hiddens_;
}

// All other entries score minus infinity, so only id can win. With k 16 and chunk size 16, id 35
// lies in chunk 2, so entry 2 · 16 = 32 gets score 1 and index 3. An id beyond the last chunk
// throws.
ScriptedHead::Answer singleCandidate(int chunks, int k, int chunkSize, std::int32_t id) {
  ScriptedHead::Answer answer;
  answer.values.assign(static_cast<std::size_t>(chunks * k), -std::numeric_limits<float>::infinity());
  answer.indices.assign(static_cast<std::size_t>(chunks * k), 0);
  const std::size_t at = static_cast<std::size_t>(id / chunkSize) * k;
  answer.values.at(at) = 1.0f;
  answer.indices.at(at) = id % chunkSize;
  return answer;
}

}  // namespace sonarelle::testing
