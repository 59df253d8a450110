/*
 * Two kinds of model set are built here: one ready in memory, one as a folder on disk. In the
 * first, a wrapper around each stage 0 function logs the rows it is fed, the stage programs put
 * their count of filled cache slots into channel 2 of "h", and the head double reads that count to
 * close the feed. Rows therefore belong to the next head call, and the log relies on that order.
 * FeedLog and TokenScriptHead guard their state with a mutex, so a test thread may watch or hold a
 * generation running on another.
 */
#include "LFM3AudioManagerFixtures.h"

#include <algorithm>
#include <utility>

#include "LFM3AudioCoreAIFixtures.h"
#include "LFM3AudioFixtures.h"
#include "LFM3AudioModelFixtures.h"
#include "ModelNames/Lfm3AudioModelNames.h"
#include "ModelRuntime/Builder/ModelBuilder.h"
#include "ModelRuntime/MLFeatureValue.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "Numerics/Float16.h"
#include "TemporaryDirectory.h"

namespace sonarelle::testing {

namespace fs = std::filesystem;
namespace Names = ModelNames::LFM3Audio;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

constexpr int kHidden = 2048;

// Forwards to a stage model and logs the first four values of every row of "x".
class RowRecordingStage : public platform::MLModel {
 public:
  // The base class is initialised before inner_, so inner is still set when its description and
  // configuration are read, and is moved only afterwards.
  RowRecordingStage(std::shared_ptr<platform::MLModel> inner, std::shared_ptr<FeedLog> log)
      : MLModel(inner->modelDescription(), inner->configuration()), inner_(std::move(inner)), log_(std::move(log)) {}
  std::shared_ptr<platform::MLState> makeState() override { return inner_->makeState(); }

 protected:
  std::shared_ptr<platform::MLFeatureProvider> predict(const platform::MLFeatureProvider& input,
                                                       platform::MLState* state,
                                                       const platform::MLPredictionOptions& options) override {
    const auto x = input.featureValue("x")->multiArrayValue();
    const std::vector<double> values = platform::valuesOf(*x);
    std::vector<FeedLog::Row> rows;
    // Steps through the flat values one row of 2048 at a time: an input [1, 16, 2048] gives 16 log
    // rows, padding rows included.
    for (std::size_t r = 0; r + kHidden <= values.size(); r += kHidden) {
      rows.push_back({values[r], values[r + 1], values[r + 2], values[r + 3]});
    }
    // Logged before the inner prediction runs, so the rows stay in the open feed even if that
    // prediction throws. A feed split over several calls gathers its rows here until the head ends
    // it.
    log_->addRows(rows);
    return state ? inner_->prediction(input, *state, options) : inner_->prediction(input, options);
  }

 private:
  std::shared_ptr<platform::MLModel> inner_;
  std::shared_ptr<FeedLog> log_;
};

// The paths all lie inside temp, so the directory object is kept together with them.
struct ManagerFiles {
  platform::testing::TemporaryDirectory temp;
  std::vector<fs::path> stages;
  fs::path encoder;
  fs::path table;
  fs::path tokenizer;
};

// The static initialiser runs once even when several threads arrive together. The object is never
// deleted, so the paths stay valid to the end of the process, and the models loaded from them
// share one set of files.
const ManagerFiles& managerFiles() {
  static const ManagerFiles* files = [] {
    auto* made = new ManagerFiles;
    made->stages = writeStagePrograms(made->temp.path());
    made->encoder = writeEncoderModel(made->temp.path());
    std::vector<std::int32_t> written;
    for (std::int32_t id = 0; id < 304; ++id) written.push_back(id);
    // Together 304 + 176 = 480 rows are written. The others are holes that read as zeros, so
    // feeding such an id would show up in the log as id 0.
    for (std::int32_t id = 124880; id < kManagerVocab; ++id) written.push_back(id);
    made->table = writeSparseEmbeddingTable(made->temp / "assets" / "embed_tokens.f16.bin", kManagerVocab, written);
    made->tokenizer = made->temp / "assets" / "tokenizer.json";
    writeTextFile(made->tokenizer, tokenizerText());
    return made;
  }();
  return *files;
}

// The candidates' indices count within their chunk: with vocab 64 and 4 chunks, index 3 of chunk 2
// stands for id 2 · 16 + 3 = 35. vocab must divide by chunks and be at most 2048, because the
// scores are the leading values of "h" with "rp" added.
void writeHead(const fs::path& model, int vocab, int chunks, int k) {
  using platform::mil::DataType;
  platform::mil::ModelBuilder b;
  auto& f = b.function();
  auto h = f.input("h", DataType::fp16, {1, 1, kHidden});
  auto rp = f.input("rp", DataType::fp16, {1, 1, vocab});
  auto first = f.op("slice_by_index", {{"x", h}, {"begin", f.ints({0, 0, 0})}, {"end", f.ints({1, 1, vocab})}});
  auto scores = f.op("reshape", {{"x", f.op("add", {{"x", first}, {"y", rp}})}, {"shape", f.ints({1, chunks, vocab / chunks})}});
  auto top = f.operation("topk", {{"x", scores}, {"k", f.scalar(k)}, {"axis", f.scalar(-1)}});
  f.output(top[0], "topk_v");
  f.output(top[1], "topk_i");
  b.write(model.string());
}

}  // namespace

// --- FeedLog ---

void FeedLog::addRows(const std::vector<Row>& rows) {
  std::lock_guard lock(mutex_);
  open_.insert(open_.end(), rows.begin(), rows.end());
}

void FeedLog::endFeed(double positions) {
  std::lock_guard lock(mutex_);
  // The exchange moves the gathered rows out and leaves open_ empty for the next feed. A head call
  // with no rows before it still records a feed, with an empty row list.
  feeds_.push_back({std::exchange(open_, {}), positions});
}

std::vector<FeedLog::Feed> FeedLog::feeds() const {
  std::lock_guard lock(mutex_);
  return feeds_;
}

// Drops the rows of an unfinished feed too, so they cannot slip into the first feed after the
// clear.
void FeedLog::clear() {
  std::lock_guard lock(mutex_);
  open_.clear();
  feeds_.clear();
}

// Embedding rows hold zeros from their third value on, while the encoder fixture puts its count of
// open mask entries in the fourth.
bool isAudioRow(const FeedLog::Row& row) { return row[3] != 0; }

std::vector<std::int32_t> feedIds(const FeedLog::Feed& feed) {
  std::vector<std::int32_t> ids;
  for (const FeedLog::Row& row : feed.rows) {
    // Undoes the split made by embeddingRowHead: a row starting 103, 122 gives 103 + 1024 · 122 =
    // 125031.
    ids.push_back(isAudioRow(row) ? kAudioPlaceholder : static_cast<std::int32_t>(row[0] + 1024 * row[1]));
  }
  return ids;
}

// --- TokenScriptHead ---

TokenScriptHead::TokenScriptHead(int vocab, Script script, std::shared_ptr<FeedLog> log)
    : MLModelDouble(headDescription(vocab, 1, 1)) {
  setHandler([this, script = std::move(script), log = std::move(log)](const Call& call) {
    // Ends the feed before the hold and the failure below, so a held or failed call has its feed
    // in the log already.
    log->endFeed(platform::valuesOf(*call.input.featureValue("h")->multiArrayValue())[2]);
    {
      std::unique_lock lock(mutex_);
      if (call.index == held_) {
        holding_ = true;
        changed_.notify_all();
        // The wait gives up the mutex, which lets release() take it. Because the failure check
        // follows, a call that is both held and failing throws only once released.
        changed_.wait(lock, [&] { return released_; });
      }
      if (call.index == failing_) {
        throw platform::MLModelError(platform::MLModelError::Kind::generic, "scripted head failure");
      }
    }
    auto values = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::float16);
    auto indices = MLMultiArray::make({1, 1, 1}, MLMultiArrayDataType::int32);
    static_cast<std::uint16_t*>(values->dataPointer())[0] = platform::float32ToFloat16(1.0f);
    // With a single chunk the index within the chunk is the token id itself, so the script's id
    // needs no conversion.
    static_cast<std::int32_t*>(indices->dataPointer())[0] = script(call.index);
    return std::map<std::string, platform::MLFeatureValue>{{"topk_v", platform::MLFeatureValue(values)},
                                                           {"topk_i", platform::MLFeatureValue(indices)}};
  });
}

// Set this before the call is made. Both flags are reset, so one head can hold a later call after
// an earlier one was released.
void TokenScriptHead::holdCall(int call) {
  std::lock_guard lock(mutex_);
  held_ = call;
  holding_ = false;
  released_ = false;
}

// Returns once the handler has reached the held call; if that call never comes, this blocks.
void TokenScriptHead::waitUntilHeld() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return holding_; });
}

void TokenScriptHead::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

void TokenScriptHead::failCall(int call) {
  std::lock_guard lock(mutex_);
  failing_ = call;
}

// For ids {7, 8}, call 0 gives 7 and every later call gives 8. ids must not be empty: at() then
// throws on the first call.
TokenScriptHead::Script scriptOf(std::vector<std::int32_t> ids) {
  return [ids = std::move(ids)](int call) { return ids.at(std::min(static_cast<std::size_t>(call), ids.size() - 1)); };
}

ManagerModels managerModels(TokenScriptHead::Script script) {
  const ManagerFiles& files = managerFiles();
  ManagerModels result;
  result.log = std::make_shared<FeedLog>();
  result.head = std::make_shared<TokenScriptHead>(kManagerVocab, std::move(script), result.log);

  LFM3AudioModels& models = result.models;
  models.backend = LFM3AudioBackend::coreML;
  models.config = stagePackConfig(kManagerVocab);
  models.config.prefill.padFirst = false;  // no padding rows in the log
  // One candidate from one chunk as wide as the vocabulary, matching the shape the head double
  // answers with.
  models.config.topk = LFM3AudioPackConfig::TopK{1, 1, kManagerVocab};
  models.embedding = {kManagerVocab, kHidden,
                      platform::Data::contentsOf(files.table, platform::Data::ReadingOptions::alwaysMapped)};
  models.tokenizerURL = files.tokenizer;
  auto stages = stageSources(files.stages);
  for (auto& [key, source] : stages) {
    // Keys read "stage:function", so this picks stage 0, whose input is the embedded rows.
    // Wrapping the second stage as well would add its own inputs to the same log. std::get needs
    // an already loaded model, which stageSources gives when no function is deferred.
    if (!key.starts_with("0:")) continue;
    auto model = std::get<std::shared_ptr<platform::MLModel>>(source.value);
    source = LFM3AudioStageModel::loaded(std::make_shared<RowRecordingStage>(model, result.log));
  }
  // The same head object goes into the models and into the result, so a test's holdCall or
  // failCall acts on the head in use.
  models.languageModel.value = LFM3AudioModels::LanguageModel::CoreML{std::move(stages), result.head};
  models.encoder = loadEncoderFunctions(files.encoder, {12, 96, 375});
  return result;
}

// --- Loader folders ---

LFM3AudioPackConfig folderPackConfig() {
  LFM3AudioPackConfig config = stagePackConfig(64);
  config.stages[0].package = std::string(Names::backboneStages[0]) + ".mlpackage";
  config.stages[1].package = std::string(Names::backboneStages[1]) + ".mlpackage";
  config.head.package = std::string(Names::head) + ".mlpackage";
  config.topk = LFM3AudioPackConfig::TopK{16, 4, 16};
  return config;
}

void writeModelFolder(const fs::path& directory, const ModelFolderOptions& options) {
  LFM3AudioPackConfig config = folderPackConfig();
  if (options.threeEntryShape) config.embedding.shape = {64, kHidden, 1};
  if (options.planBeyondStages) {
    // The plan names three calls while the pack has two stages.
    LFM3AudioPackConfig::Function wide{"wide", 64, std::nullopt, "prefill",
                                       std::vector<std::string>{"prefill_64", "prefill_64", "prefill_64"}};
    config.stages[1].functions.push_back(wide);
  }
  // Runs after the other options and reaches config.json only: the table, tokenizer and models
  // below keep their 64-entry shapes whatever it changes.
  if (options.editConfig) options.editConfig(config);
  writeTextFile(directory / "assets" / "config.json", packConfigText(config));
  writeTextFile(directory / "assets" / "tokenizer.json", tokenizerText());
  std::vector<std::int32_t> all;
  for (std::int32_t id = 0; id < 64; ++id) all.push_back(id);
  writeSparseEmbeddingTable(directory / "assets" / "embed_tokens.f16.bin", 64, all);

  const fs::path coreml = directory / "coreml";
  fs::create_directories(coreml);
  // The stages are built in a scratch folder and renamed into place, which needs both folders on
  // one file system. With packageOnlyStage the first compiled stage is left behind there, so
  // "coreml" holds just its package.
  platform::testing::TemporaryDirectory scratch;
  const std::vector<fs::path> stages = writeStagePrograms(scratch.path());
  for (std::size_t j = 0; j < 2; ++j) {
    const std::string name(Names::backboneStages[j]);
    if (j == 0 && options.packageOnlyStage) {
      writeStageProgramPackage(coreml / (name + ".mlpackage"));
    } else {
      fs::rename(stages[j], coreml / (name + ".mlmodelc"));
    }
  }
  writeHead(coreml / (std::string(Names::head) + ".mlmodelc"), 64, 4, 16);
  writeEncoderModel(coreml);
}

fs::path writeCoreAIFolder(const fs::path& directory) {
  const fs::path bundle = directory / Names::coreAIBundleFile(Names::coreAILanguageModel);
  writeCoreAIBundleFiles(bundle);
  return bundle;
}

}  // namespace sonarelle::testing
