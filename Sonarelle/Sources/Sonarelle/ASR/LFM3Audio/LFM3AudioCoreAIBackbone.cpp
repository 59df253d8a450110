/*
 * Feeds embedding rows through three functions that share one set of cache states, and picks a
 * token or returns a hidden vector from the last row. Loading checks the bundle's contract and
 * allocates the states before the object is built. A feed fills all its rows, prefills all but the
 * last in chunks, then runs the last row through the function that yields the wanted output. Each
 * run takes the states out of their cells, drops the lock while the runtime works, puts the states
 * back and only then advances the offset, which numbers the positions of the next run.
 */
#include "ASR/LFM3Audio/LFM3AudioCoreAIBackbone.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "ASR/LFM3Audio/LFM3AudioError.h"
#include "ASR/LFM3Audio/LFM3AudioRows.h"
#include "Concurrency/SuspensionGuard.h"
#include "Foundation/Precondition.h"
#include "ModelRuntime/CoreAI/SpecializationOptions.h"
#include "Numerics/Float16.h"
#include "Numerics/VDSP.h"

namespace sonarelle {

using platform::AIModel;
using platform::InferenceFunction;
using platform::NDArray;
using platform::NDArrayDescriptor;

namespace {

constexpr int kDefaultHiddenSize = 2048;
// The order matters: run pairs these names by index with keyCache_, valueCache_ and convStates_,
// and the constructor takes the loaded states in the same order.
const char* const kStateNames[] = {"keyCache", "valueCache", "convStates"};

LFM3AudioError contractError() { return LFM3AudioError::invalidModel("unexpected Core AI LM bundle contract"); }

std::string listed(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += "\"";
    text += names[i];
    text += "\"";
  }
  text += "]";
  return text;
}

std::shared_ptr<InferenceFunction> function(AIModel& model, const std::string& name) {
  auto loaded = model.loadFunction(name);
  if (!loaded) {
    std::string message = "Core AI bundle has no `";
    message += name;
    message += "` function (";
    message += listed(model.functionNames());
    message += ")";
    throw LFM3AudioError::invalidModel(message);
  }
  return loaded;
}

NDArray state(const platform::FunctionDescriptor& descriptor, const std::string& name, int cacheLength) {
  const auto value = descriptor.stateDescriptor(name);
  if (!value || !value->ndArray) throw LFM3AudioError::invalidModel("Core AI state " + name);
  std::vector<std::int64_t> shape = value->ndArray->shape();
  for (std::int64_t& size : shape) {
    // A negative size marks a dynamic dimension, and each one becomes cacheLength: [1, 8, -1, 64]
    // with a cacheLength of 4096 becomes [1, 8, 4096, 64].
    if (size < 0) size = cacheLength;
  }
  NDArray array(value->ndArray->resolvingDynamicDimensions(shape));
  // Zeroing here gives a new backbone the same empty caches that reset leaves.
  LFM3AudioCoreAIBackbone::zero(array);
  return array;
}

// The last dimension of `descriptor`'s shape, or `fallback` without dimensions.
int lastDimension(const NDArrayDescriptor& descriptor, int fallback) {
  const auto& shape = descriptor.shape();
  return shape.empty() ? fallback : static_cast<int>(shape.back());
}

}  // namespace

// Carries everything load has checked and created into the private constructor, so members without
// a useful empty value can be initialised directly.
struct LFM3AudioCoreAIBackbone::Loaded {
  std::vector<std::shared_ptr<AIModel>> models;
  std::shared_ptr<InferenceFunction> prefill, main, hidden;
  NDArrayDescriptor embeddingsInput, positionsInput, logitsOutput, hiddenOutput;
  std::string positionsName;
  std::vector<NDArray> states;
};

LFM3AudioCoreAIBackbone::Loaded LFM3AudioCoreAIBackbone::load(const std::filesystem::path& bundle, int cacheLength) {
  platform::SpecializationOptions options(platform::ComputeUnitKind::gpu);
  options.expectFrequentReshapes = true;
  std::vector<std::shared_ptr<AIModel>> models;
  for (int i = 0; i < 3; ++i) {
    const platform::SpecializationOptions copy = options;
    models.push_back(AIModel::load(bundle, copy));
  }

  // The contract is read from the first load alone, before any function is loaded, so an
  // unsuitable bundle fails early.
  const auto mainDescriptor = models[0]->functionDescriptor("main");
  if (!mainDescriptor) throw contractError();
  const auto& inputs = mainDescriptor->inputNames();
  // The first input's name is fixed because run passes the embeddings under it; the second may
  // have any name, which is kept for the positions.
  if (inputs.size() < 2 || inputs[0] != "inputs_embeds") throw contractError();
  const auto embeddings = mainDescriptor->inputDescriptor(inputs[0]);
  const auto positions = mainDescriptor->inputDescriptor(inputs[1]);
  if (!embeddings || !embeddings->ndArray || !positions || !positions->ndArray) throw contractError();
  const auto logits = mainDescriptor->outputDescriptor("logits");
  if (!logits || !logits->ndArray) throw contractError();
  const auto hiddenDescriptor = models[0]->functionDescriptor("hidden");
  if (!hiddenDescriptor) throw contractError();
  const auto hidden = hiddenDescriptor->outputDescriptor("hidden");
  if (!hidden || !hidden->ndArray) throw contractError();
  // The sets must be equal: a missing state could not be allocated, and an extra one would never
  // be given a view by run.
  if (mainDescriptor->stateNames() != std::set<std::string>{"keyCache", "valueCache", "convStates"}) {
    throw contractError();
  }

  auto prefill = function(*models[1], "prefill");
  auto main = function(*models[0], "main");
  auto hiddenFunction = function(*models[2], "hidden");

  std::vector<NDArray> states;
  // Only the descriptor of "main" shapes the states, yet the same arrays are later passed to
  // "prefill" and "hidden" as well.
  for (const char* name : kStateNames) states.push_back(state(*mainDescriptor, name, cacheLength));
  return Loaded{std::move(models), std::move(prefill), std::move(main), std::move(hiddenFunction),
                *embeddings->ndArray, *positions->ndArray, *logits->ndArray, *hidden->ndArray,
                inputs[1], std::move(states)};
}

// The comma expression checks chunk before the costly load starts. A chunk of 0 would keep the
// prefill loop in feed from ever advancing.
LFM3AudioCoreAIBackbone::LFM3AudioCoreAIBackbone(const std::filesystem::path& bundle,
                                                 LFM3AudioEmbeddingTable embedding, int cacheLength, int chunk)
    : LFM3AudioCoreAIBackbone((platform::precondition(chunk >= 1, "the Core AI prefill chunk must be at least 1"),
                               load(bundle, cacheLength)),
                              std::move(embedding), cacheLength, chunk) {}

LFM3AudioCoreAIBackbone::LFM3AudioCoreAIBackbone(Loaded loaded, LFM3AudioEmbeddingTable embedding,
                                                 int cacheLength, int chunk)
    : models_(std::move(loaded.models)),
      prefill_(std::move(loaded.prefill)),
      main_(std::move(loaded.main)),
      hiddenFunction_(std::move(loaded.hidden)),
      embeddingsInput_(loaded.embeddingsInput),
      positionsInput_(loaded.positionsInput),
      positionsName_(std::move(loaded.positionsName)),
      logitsOutput_(loaded.logitsOutput),
      hiddenOutput_(loaded.hiddenOutput),
      embedding_(std::move(embedding)),
      chunk_(chunk),
      cacheLength_(cacheLength),
      keyCache_(std::move(loaded.states[0])),
      valueCache_(std::move(loaded.states[1])),
      convStates_(std::move(loaded.states[2])) {
  hiddenSize_ = lastDimension(embeddingsInput_.wrappedValue(), kDefaultHiddenSize);
  // Reads the member embedding_, since the parameter of similar name has already been moved from.
  vocab_ = lastDimension(logitsOutput_.wrappedValue(), embedding_.vocab);
  logits_.assign(static_cast<std::size_t>(std::max(vocab_, 0)), 0.0f);
  // Rows are filled at the table's width and copied at the model's, so the two must match before
  // any feed.
  if (embedding_.hidden != hiddenSize_) {
    std::string message = "Core AI hidden size ";
    message += std::to_string(hiddenSize_);
    message += " != embedding ";
    message += std::to_string(embedding_.hidden);
    throw LFM3AudioError::invalidModel(message);
  }
}

void LFM3AudioCoreAIBackbone::zero(NDArray& array) {
  // Every type other than Float16 is treated as four bytes wide.
  const std::size_t width = array.scalarType() == platform::NDArrayScalarType::float16 ? 2 : 4;
  NDArray::MutableRawView view = array.mutableRawView();
  std::size_t count = 1;
  if (!view.shape.empty()) {
    // The outermost stride counts elements, padding included: shape [1, 16, 2048] with strides
    // [32768, 2048, 1] gives 32768 elements, or 65536 bytes as Float16. The memset below is capped
    // at the view's byte count.
    const std::int64_t product = view.shape[0] * view.strides[0];
    if (product >= 2) count = static_cast<std::size_t>(product);
  }
  std::memset(view.bytes, 0, std::min(count * width, view.byteCount));
}

void LFM3AudioCoreAIBackbone::reset() {
  std::lock_guard lock(mutex_);
  State* states[] = {&keyCache_, &valueCache_, &convStates_};
  // All three cells are checked before any is zeroed, so a refused reset leaves caches and offset
  // as they were.
  for (State* state : states) {
    if (!state->wrappedValue()) throw LFM3AudioError::processingFailed("Core AI states in use");
  }
  for (State* state : states) zero(*state->wrappedValue());
  offset_ = 0;
}

void LFM3AudioCoreAIBackbone::prepare(int) {}

int LFM3AudioCoreAIBackbone::offset() const {
  std::lock_guard lock(mutex_);
  return offset_;
}

LFM3AudioFeedResult LFM3AudioCoreAIBackbone::feed(const LFM3AudioRows& rows, const LFM3AudioWant& want) {
  std::unique_lock lock(mutex_);
  const auto hidden = static_cast<std::size_t>(hiddenSize_);
  const std::size_t n = rows.rowCount(hidden);
  // This check also protects the n - 1 below, which is unsigned and would wrap around for an empty
  // feed.
  if (n < 1) throw LFM3AudioError::processingFailed("empty feed");
  // The sum is taken in 64 bits so it cannot overflow an int. Filling the cache exactly is
  // allowed: offset 4000 plus 96 rows fits a cacheLength of 4096, while 97 rows throw.
  if (static_cast<std::int64_t>(offset_) + static_cast<std::int64_t>(n) > cacheLength_) {
    throw LFM3AudioError::contextFull(static_cast<std::int64_t>(offset_) + static_cast<std::int64_t>(n), cacheLength_);
  }
  std::vector<std::uint16_t> buffer(n * hidden, 0);
  // Filling every row before the first run means an error in the rows leaves the caches and the
  // offset untouched.
  LFM3AudioRowFiller(rows, embedding_).fill(0, n, buffer.data());

  const auto chunk = static_cast<std::size_t>(chunk_);
  // These runs only advance the caches. Ten rows with a chunk of 4 run as rows 0-3, 4-7 and 8,
  // leaving row 9 for the final run; a single row skips the loop.
  for (std::size_t start = 0; start < n - 1; start += chunk) {
    const std::size_t end = std::min(n - 1, start + chunk);
    run(lock, prefill_.wrappedValue(), buffer, start, end - start, nullptr, nullptr);
  }

  if (want.wantsHidden()) {
    static const std::string name = "hidden";
    const auto output = run(lock, hiddenFunction_.wrappedValue(), buffer, n - 1, 1, &name, &hiddenOutput_.wrappedValue());
    // Type and size are checked before the values are read as Float16, because the copy below
    // takes the first `hidden` of them.
    if (!output || output->scalarType() != platform::NDArrayScalarType::float16 || output->count() < hidden) {
      throw LFM3AudioError::processingFailed("Core AI hidden output");
    }
    const auto values = output->float16Values();
    // The token is -1 because no choice is made on this path.
    return {-1, std::vector<std::uint16_t>(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(hidden))};
  }
  static const std::string name = "logits";
  const auto output = run(lock, main_.wrappedValue(), buffer, n - 1, 1, &name, &logitsOutput_.wrappedValue());
  if (!output || output->scalarType() != platform::NDArrayScalarType::float16 ||
      output->count() < logits_.size()) {
    throw LFM3AudioError::processingFailed("Core AI logits output");
  }
  return {greedy(*output, std::get<LFM3AudioWant::Token>(want.value).suppress), {}};
}

std::int32_t LFM3AudioCoreAIBackbone::greedy(const NDArray& output, const std::set<std::int32_t>& suppress) {
  // logits_ is a scratch buffer reused by each feed, so this must run with the lock held, as it is
  // once run has returned. Only the first vocab_ values of the output are considered.
  platform::vImageConvert_Planar16FtoPlanarF(output.float16Values().data(), logits_.data(), logits_.size());
  for (std::int32_t id : suppress) {
    // Ids outside the vocabulary are skipped, since they would write past the buffer.
    if (id >= 0 && id < vocab_) logits_[static_cast<std::size_t>(id)] = -std::numeric_limits<float>::infinity();
  }
  const platform::MaximumWithIndex best = platform::vDSP_maxvi(logits_.data(), 1, logits_.size());
  // Every logit suppressed, −∞ or NaN: index 0 would be a forbidden id passed off as a choice.
  if (!(best.value > -std::numeric_limits<float>::infinity())) {
    throw LFM3AudioError::processingFailed("Core AI logits returned no candidate");
  }
  return static_cast<std::int32_t>(best.index);
}

std::optional<NDArray> LFM3AudioCoreAIBackbone::run(std::unique_lock<std::mutex>& lock,
                                                     const std::shared_ptr<InferenceFunction>& function,
                                                     const std::vector<std::uint16_t>& buffer, std::size_t first,
                                                     std::size_t count, const std::string* outputName,
                                                     const NDArrayDescriptor* output) {
  const auto hidden = static_cast<std::int64_t>(hiddenSize_);
  const auto d = static_cast<std::int64_t>(count);
  NDArray embeddings(embeddingsInput_.wrappedValue().resolvingDynamicDimensions({1, d, hidden}));
  std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(first * static_cast<std::size_t>(hidden)),
              count * static_cast<std::size_t>(hidden), embeddings.float16Values().begin());
  // Positions cover the whole history and not just the new rows: offset 5 with 3 rows gives 0 to
  // 7, while the embeddings hold only those 3 rows.
  const std::int64_t total = offset_ + d;
  NDArray positions(positionsInput_.wrappedValue().resolvingDynamicDimensions({1, total}));
  const auto values = positions.int32Values();
  for (std::int64_t p = 0; p < total; ++p) values[static_cast<std::size_t>(p)] = static_cast<std::int32_t>(p);
  // The map holds pointers to local arrays, which stay alive until the runtime has returned.
  const InferenceFunction::Inputs inputs = {{"inputs_embeds", &embeddings}, {positionsName_, &positions}};

  State* cells[] = {&keyCache_, &valueCache_, &convStates_};
  // Checking all cells before taking any means this throw has nothing to restore.
  for (State* cell : cells) {
    if (!cell->wrappedValue()) throw LFM3AudioError::processingFailed("Core AI states in use");
  }
  std::optional<NDArray> states[3];
  // The empty cell is the sign that a run is under way: reset or another run that gets the lock
  // meanwhile sees it and fails instead of sharing the caches.
  for (int i = 0; i < 3; ++i) states[i] = std::exchange(cells[i]->wrappedValue(), std::nullopt);
  const auto putBack = [&] {
    for (int i = 0; i < 3; ++i) cells[i]->wrappedValue() = std::move(states[i]);
  };
  std::optional<NDArray> result;
  try {
    InferenceFunction::MutableViews stateViews;
    for (int i = 0; i < 3; ++i) stateViews[kStateNames[i]] = &*states[i];
    InferenceFunction::MutableViews outputViews;
    if (output) {
      // One output row is reserved per input row, at the width the descriptor gives in its last
      // dimension.
      result.emplace(output->resolvingDynamicDimensions({1, d, lastDimension(*output, hiddenSize_)}));
      outputViews[*outputName] = &*result;
    }
    {
      // The inner scope ends the suspension before putBack, on normal return and on an exception
      // alike, so the cells are only refilled under the lock.
      platform::SuspensionGuard suspended(lock);
      function->run(inputs, stateViews, outputViews);
    }
    // A runtime that hands back no output array leaves its view out.
    if (output && !outputViews.contains(*outputName)) result.reset();
  } catch (...) {
    // Without this a failed run would leave the cells empty, and every later feed or reset would
    // report the states as in use.
    putBack();
    throw;
  }
  putBack();
  // Advanced only after a successful run, so a chunked feed that fails midway keeps the count of
  // the chunks that finished.
  offset_ += static_cast<int>(d);
  return result;
}

}  // namespace sonarelle
