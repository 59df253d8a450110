/*
 * Runs a decoder split into Core ML stages over rows of embeddings and picks a greedy token from
 * the last hidden row. The constructor groups functions by rows per call and sorts each group by
 * span. feed turns its rows into chunks, and runCall takes the first function that reaches the
 * chunk's end, fills that function's shared inputs, runs its stages in order, then moves slot_ and
 * nPad_ on. All functions write to the same per-stage states_, so a short decode call sees what a
 * long prefill call cached. The private helpers don't lock: after construction they rely on their
 * caller holding mutex_.
 */
#include "ASR/LFM3Audio/LFM3AudioCoreMLBackbone.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "ASR/LFM3Audio/LFM3AudioArrays.h"
#include "ASR/LFM3Audio/LFM3AudioError.h"
#include "ASR/LFM3Audio/LFM3AudioInputs.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntime/MLPredictionOptions.h"
#include "ModelRuntime/MLState.h"
#include "Numerics/Float16.h"

namespace sonarelle {

namespace {

using platform::MLMultiArray;
using Arrays = LFM3AudioArrays::Arrays;

constexpr std::uint16_t kOpen = 0;           // Float16 0
// Finite rather than minus infinity, so a softmax over a row that is blocked everywhere still
// gives numbers instead of NaN.
constexpr std::uint16_t kBlocked = 0xF753;   // Float16 −30000
constexpr std::uint16_t kOne = 0x3C00;       // Float16 1

// The cast checks neither the element type nor null, so pass only arrays known to exist and to
// hold Float16.
std::uint16_t* halves(const std::shared_ptr<MLMultiArray>& array) {
  return static_cast<std::uint16_t*>(array->dataPointer());
}

// The array under `name`, or null.
std::shared_ptr<MLMultiArray> lookup(const Arrays& arrays, const std::string& name) {
  const auto found = arrays.find(name);
  return found == arrays.end() ? nullptr : found->second;
}

// A feature array must hold at least `expected` values before a call writes or reads that many.
void requireCount(const std::shared_ptr<MLMultiArray>& array, const std::string& name,
                  std::int64_t expected) {
  // A larger array passes, because the writers and readers work from its start.
  if (array->count() >= expected) return;
  throw LFM3AudioError::invalidModel(name + " holds " + std::to_string(array->count()) +
                                     " values, expected at least " + std::to_string(expected));
}

// Writes the open entries [low, high] of one mask row of `width` entries, the rest blocked.
void maskRow(std::uint16_t* row, int width, int low, int high) {
  // The arrays are reused from call to call, so the whole row is rewritten to clear what an
  // earlier call opened.
  std::fill(row, row + width, kBlocked);
  // Bounds may lie outside the row: with width 5, low −2 and high 2 open columns 0 to 2. If
  // nothing is left after clamping, the row stays blocked.
  low = std::max(low, 0);
  high = std::min(high, width - 1);
  if (low <= high) std::fill(row + low, row + high + 1, kOpen);
}

}  // namespace

// One slice of the layers for one function. options.outputBackings and outputs name the same
// arrays, so after a prediction the result is read through h.
struct LFM3AudioCoreMLBackbone::Stage {
  std::shared_ptr<platform::MLModel> model;
  std::unique_ptr<LFM3AudioInputs> inputs;
  platform::MLPredictionOptions options;
  Arrays outputs;
  std::shared_ptr<MLMultiArray> h;  // outputs "h", or null
};

// Either pending holds the sources and stages is empty, or the function is built and pending is
// empty. Callers test pending before they call build.
struct LFM3AudioCoreMLBackbone::Function {
  int q = 0;
  // The furthest slot count a call may reach: slots already filled plus q must not exceed it.
  int span = 0;
  std::string name;  // the last stage's function, for messages
  std::size_t stageCount = 0;
  std::vector<Stage> stages;  // empty until built
  Arrays shared;              // the inputs all stages share; empty until built
  std::optional<std::vector<LFM3AudioStageModel>> pending;  // the sources while not built
  // The shared inputs a call fills, null where no stage declares one.
  std::shared_ptr<MLMultiArray> x, cosG, sinG, cosS, sinS, maskG, maskS, writePos, onehot;
};

LFM3AudioCoreMLBackbone::LFM3AudioCoreMLBackbone(LFM3AudioPackConfig config,
                                                 LFM3AudioEmbeddingTable embedding,
                                                 std::map<std::string, LFM3AudioStageModel> stageModels,
                                                 std::shared_ptr<platform::MLModel> head)
    : config_(std::move(config)), embedding_(std::move(embedding)), head_(std::move(head)) {
  headOptions_ = std::make_unique<platform::MLPredictionOptions>();
  const auto full = config_.rope.find("full");
  const auto sliding = config_.rope.find("sliding");
  if (full == config_.rope.end() || sliding == config_.rope.end()) {
    throw LFM3AudioError::invalidModel("pack config has no RoPE tables");
  }
  ropeFull_ = LFM3AudioRope(full->second.theta, full->second.pairs, config_.headDim);
  ropeSliding_ = LFM3AudioRope(sliding->second.theta, sliding->second.pairs, config_.headDim);
  // The rows of a call are the table's rows laid back to back in "x": a wider table would write
  // past it.
  if (embedding_.hidden != config_.hiddenSize) {
    throw LFM3AudioError::invalidModel("Core ML hidden size " + std::to_string(config_.hiddenSize) +
                                       " != embedding " + std::to_string(embedding_.hidden));
  }

  for (const LFM3AudioPackConfig::CallPlan& plan : config_.callPlans()) {
    std::vector<LFM3AudioStageModel> sources;
    for (std::size_t j = 0; j < plan.calls.size(); ++j) {
      // Stage sources are keyed by position and function name, so a call named f at index 1 is
      // looked up as "1:f".
      const std::string key = std::to_string(j) + ":" + plan.calls[j];
      const auto found = stageModels.find(key);
      if (found == stageModels.end()) {
        throw LFM3AudioError::modelNotFound("backbone stage " + std::to_string(j) + " function " +
                                            plan.calls[j]);
      }
      // Copied rather than moved, so that another plan naming the same stage function still finds
      // its source.
      sources.push_back(found->second);
    }
    auto function = std::make_unique<Function>();
    function->q = plan.q;
    function->span = plan.span;
    function->name = plan.calls.empty() ? std::string() : plan.calls.back();
    function->stageCount = sources.size();
    function->pending = std::move(sources);
    functions_[plan.q].push_back(std::move(function));
  }
  // The one-row functions are required because makeStates takes every stage's state from the first
  // of them.
  if (!functions_.contains(1)) throw LFM3AudioError::invalidModel("pack has no decode function");
  for (auto& [q, list] : functions_) {
    // Ascending span lets function() stop at the first one that fits and report the last one as
    // the limit. Equal spans keep their plan order.
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a->span < b->span; });
  }
  // Stage i of every function runs on states[i], which the smallest decode function makes.
  decodeStages_ = functions_.at(1).front()->stageCount;
  // Functions whose sources are all loaded are built now; deferred ones wait for their first use.
  for (auto& [q, list] : functions_) {
    for (auto& function : list) {
      const auto& sources = *function->pending;
      // One deferred source is enough to hold back the whole function, since its stages are built
      // together.
      const bool deferred = std::any_of(sources.begin(), sources.end(),
                                        [](const LFM3AudioStageModel& s) { return s.isDeferred(); });
      if (!deferred) build(*function);
    }
  }

  buckets_ = config_.prefill.buckets;
  // std::unique drops only neighbouring duplicates, so the sort has to come first: {32, 8, 32}
  // becomes {32, 32, 8}, then {32, 8}.
  std::sort(buckets_.begin(), buckets_.end(), std::greater<>());
  buckets_.erase(std::unique(buckets_.begin(), buckets_.end()), buckets_.end());

  Arrays headArrays = LFM3AudioArrays::zeroInputs(head_->modelDescription());
  // Kept as a second handle on the head's input array: greedy writes the hidden row here before it
  // runs the head.
  headHidden_ = LFM3AudioArrays::require(headArrays, "h");
  requireCount(headHidden_, "h", config_.hiddenSize);
  // Adds "rp", or replaces the array made from the model description, with zeros sized by the
  // configured vocabulary.
  headArrays["rp"] = LFM3AudioArrays::float16({1, 1, config_.vocabSize}, 0);
  headInputs_ = std::make_unique<LFM3AudioInputs>(std::move(headArrays));
  headOutputs_ = LFM3AudioArrays::outputBackings(head_->modelDescription());
  headOptions_->outputBackings = headOutputs_;

  states_ = makeStates();
}

LFM3AudioCoreMLBackbone::~LFM3AudioCoreMLBackbone() = default;

// Loads and checks into locals and stores them in the function only at the end, so a loader that
// throws leaves pending in place and a later use can try again. Requires pending to be set.
void LFM3AudioCoreMLBackbone::build(Function& function) {
  const std::vector<LFM3AudioStageModel>& sources = *function.pending;
  // Stage i runs on states_[i], so a function with more stages than the decode function would
  // index past the states.
  if (sources.size() != decodeStages_) {
    throw LFM3AudioError::invalidModel("backbone function " + function.name + " has " +
                                       std::to_string(sources.size()) + " stages, the decode function " +
                                       std::to_string(decodeStages_));
  }
  std::vector<std::shared_ptr<platform::MLModel>> models;
  for (const LFM3AudioStageModel& source : sources) {
    if (const auto* loaded = std::get_if<std::shared_ptr<platform::MLModel>>(&source.value)) {
      models.push_back(*loaded);
    } else {
      // A deferred source is loaded here, while the caller waits and, after construction, while
      // mutex_ is held.
      models.push_back(std::get<LFM3AudioStageModel::Loader>(source.value)());
    }
  }
  Arrays shared;
  for (const auto& model : models) {
    for (auto& [name, array] : LFM3AudioArrays::zeroInputs(model->modelDescription())) {
      shared.emplace(name, std::move(array));  // a name already present keeps its first array
    }
  }
  std::vector<Stage> stages;
  for (const auto& model : models) {
    Stage stage;
    stage.model = model;
    Arrays inputs;
    for (const auto& [name, description] : model->modelDescription().inputDescriptionsByName) {
      // Stages that declare the same input get the same array, so filling "mask_g" or "cos_g" once
      // per call serves all of them.
      if (auto array = lookup(shared, name)) inputs.emplace(name, std::move(array));
    }
    stage.inputs = std::make_unique<LFM3AudioInputs>(std::move(inputs));
    // Outputs are made per stage, unlike the inputs: each stage's "h" must stay intact while the
    // next stage reads it as "x".
    stage.outputs = LFM3AudioArrays::outputBackings(model->modelDescription());
    stage.options.outputBackings = stage.outputs;
    // A missing "h" is accepted here and reported by checkFeatures when a call first uses the
    // function.
    stage.h = lookup(stage.outputs, "h");
    stages.push_back(std::move(stage));
  }
  function.stages = std::move(stages);
  function.shared = std::move(shared);
  function.x = lookup(function.shared, "x");
  function.cosG = lookup(function.shared, "cos_g");
  function.sinG = lookup(function.shared, "sin_g");
  function.cosS = lookup(function.shared, "cos_s");
  function.sinS = lookup(function.shared, "sin_s");
  function.maskG = lookup(function.shared, "mask_g");
  function.maskS = lookup(function.shared, "mask_s");
  function.writePos = lookup(function.shared, "write_pos");
  function.onehot = lookup(function.shared, "onehot");
  // Marks the function as built. This ends the life of the list that sources refers to, so it has
  // to stay after the last use.
  function.pending.reset();
}

std::vector<std::shared_ptr<platform::MLState>> LFM3AudioCoreMLBackbone::makeStates() {
  const auto decode = functions_.find(1);
  if (decode == functions_.end() || decode->second.empty()) {
    throw LFM3AudioError::invalidModel("no decode function");
  }
  Function& function = *decode->second.front();
  // The smallest decode function is loaded here even when its sources are deferred, because the
  // states can only come from its models.
  if (function.pending) build(function);
  std::vector<std::shared_ptr<platform::MLState>> states;
  for (const Stage& stage : function.stages) states.push_back(stage.model->makeState());
  return states;
}

void LFM3AudioCoreMLBackbone::reset() {
  std::lock_guard lock(mutex_);
  // The cached keys and values are dropped by replacing the state objects. Built functions and
  // their arrays are kept, so nothing is loaded again.
  states_ = makeStates();
  slot_ = 0;
  nPad_ = 0;
}

void LFM3AudioCoreMLBackbone::prepare(int rows) {
  std::lock_guard lock(mutex_);
  const auto found = functions_.find(rows);
  if (found == functions_.end()) return;
  for (auto& function : found->second) {
    if (function->pending) build(*function);
  }
}

int LFM3AudioCoreMLBackbone::slot() const {
  std::lock_guard lock(mutex_);
  return slot_;
}

int LFM3AudioCoreMLBackbone::nPad() const {
  std::lock_guard lock(mutex_);
  return nPad_;
}

// Picks the smallest span that covers the filled slots plus this call and builds it if needed.
// With 100 slots filled and q = 8 the need is 108, so among spans 64, 128 and 256 it takes 128.
LFM3AudioCoreMLBackbone::Function& LFM3AudioCoreMLBackbone::function(int q) {
  // Widened before adding, so a large q can't overflow int.
  const std::int64_t need = static_cast<std::int64_t>(slot_) + q;
  const auto found = functions_.find(q);
  // A limit of 0 in the error means there is no function at all for this q. The throw at the end
  // reports the largest span instead.
  if (found == functions_.end()) throw LFM3AudioError::contextFull(need, 0);
  for (auto& function : found->second) {
    if (function->span < need) continue;
    if (function->pending) build(*function);
    return *function;
  }
  throw LFM3AudioError::contextFull(need, found->second.back()->span);
}

// Runs before anything is written, because the fill steps write through raw pointers without
// bounds checks. Each size here has to match what fillRotary, fillMasks and runCall write; change
// them together.
void LFM3AudioCoreMLBackbone::checkFeatures(const Function& f, const LFM3AudioChunk& chunk) const {
  const std::int64_t q = chunk.q;
  if (!f.x) throw LFM3AudioError::invalidModel("missing tensor x");
  requireCount(f.x, "x", q * config_.hiddenSize);
  // A cosine table without its sine table, or the reverse, is neither checked here nor filled by
  // fillRotary.
  if (f.cosG && f.sinG) {
    requireCount(f.cosG, "cos_g", q * ropeFull_.headDim);
    requireCount(f.sinG, "sin_g", q * ropeFull_.headDim);
  }
  if (f.cosS && f.sinS) {
    requireCount(f.cosS, "cos_s", q * ropeSliding_.headDim);
    requireCount(f.sinS, "sin_s", q * ropeSliding_.headDim);
  }
  if (f.maskG) {
    const auto& shape = f.maskG->shape();
    if (shape.size() < 4) {
      throw LFM3AudioError::invalidModel("mask_g has " + std::to_string(shape.size()) +
                                         " dimensions, expected at least 4");
    }
    // The row width comes from the model's own shape here, while "mask_s" below takes its width
    // from the configuration: with fifoLen 100 and q = 4 it needs 4 × 104 = 416 values.
    requireCount(f.maskG, "mask_g", q * shape[3]);
  }
  if (f.maskS) requireCount(f.maskS, "mask_s", q * (config_.fifoLen + q));
  if (f.writePos) requireCount(f.writePos, "write_pos", 1);
  // The slot is used as an index, so the array must hold one value more than its number.
  if (f.onehot) requireCount(f.onehot, "onehot", static_cast<std::int64_t>(chunk.slotStart) + 1);
  // Each stage's "h" is the next stage's "x", and the last one is read row by row.
  for (const Stage& stage : f.stages) {
    if (!stage.h) throw LFM3AudioError::invalidModel("missing tensor h");
    requireCount(stage.h, "h", q * config_.hiddenSize);
  }
}

// base is the position of the chunk's first row. With 3 padding rows in a first call of 8, base is
// −3, so the rows get positions −3 to 4 and the first real row gets 0.
void LFM3AudioCoreMLBackbone::fillRotary(const Function& f, const LFM3AudioChunk& chunk, int base) const {
  const auto fill = [&](const LFM3AudioRope& rope, const std::shared_ptr<MLMultiArray>& cosArray,
                        const std::shared_ptr<MLMultiArray>& sinArray) {
    if (!cosArray || !sinArray || rope.headDim < 2) return;
    const int d = rope.headDim;
    const int half = d / 2;
    std::uint16_t* cosines = halves(cosArray);
    std::uint16_t* sines = halves(sinArray);
    for (int i = 0; i < chunk.q; ++i) {
      const float position = static_cast<float>(base + i);
      for (int j = 0; j < half; ++j) {
        const float a = rope.invFreq[static_cast<std::size_t>(j)] * position;
        const std::uint16_t c = platform::float32ToFloat16(std::cos(a));
        const std::uint16_t s = platform::float32ToFloat16(std::sin(a));
        const std::size_t at = static_cast<std::size_t>(i) * d + j;
        // Each angle fills two columns, j and j + half. With d = 8, row 2 and j = 1 give at = 17,
        // and the same value goes to 21.
        cosines[at] = cosines[at + half] = c;
        sines[at] = sines[at + half] = s;
      }
    }
  };
  fill(ropeFull_, f.cosG, f.sinG);
  fill(ropeSliding_, f.cosS, f.sinS);
}

// nPad is the padding of the whole sequence, not of this chunk, so later calls keep hiding the
// padding slots too.
void LFM3AudioCoreMLBackbone::fillMasks(const Function& f, const LFM3AudioChunk& chunk, int nPad) const {
  if (f.maskG) {
    // Real rows see real slots, padding rows padding slots, and no row a later slot.
    const int width = f.maskG->shape()[3];
    std::uint16_t* rows = halves(f.maskG);
    for (int i = 0; i < chunk.q; ++i) {
      const int s = chunk.slotStart + i;
      // With nPad = 3, the row of slot 1 opens slots 0 to 1 and the row of slot 5 opens slots 3 to
      // 5.
      const int low = nPad > 0 && s >= nPad ? nPad : 0;
      maskRow(rows + static_cast<std::size_t>(i) * width, width, low, s);
    }
  }
  if (f.maskS) {
    // Column j stands for slot slotStart − fifoLen + j: the fifoLen slots before the call, then
    // the call's own.
    const int width = config_.fifoLen + chunk.q;
    // Negative near the start of a sequence. With slotStart 0 and fifoLen 4 it is −4, so slot 0
    // lands in column 4 and the four columns before it, which stand for no slot, stay blocked.
    const int first = chunk.slotStart - config_.fifoLen;
    std::uint16_t* rows = halves(f.maskS);
    for (int i = 0; i < chunk.q; ++i) {
      const int s = chunk.slotStart + i;
      // The window counts the row itself: with a window of 4, slot 10 sees slots 7 to 10. If the
      // call starts at slot 10 and fifoLen is 3, those are columns 0 to 3.
      int low = std::max(0, s - config_.slidingWindow + 1);
      int high = s;
      if (nPad > 0 && s < nPad) high = std::min(high, nPad - 1);
      // A window that reaches back into the padding is cut at the first real slot: with nPad = 3
      // and a window of 4, slot 5 sees 3 to 5, not 2 to 5.
      if (nPad > 0 && s >= nPad) low = std::max(low, nPad);
      maskRow(rows + static_cast<std::size_t>(i) * width, width, low - first, high - first);
    }
  }
}

std::shared_ptr<MLMultiArray> LFM3AudioCoreMLBackbone::call(const LFM3AudioChunk& chunk, const Fill& fill) {
  std::lock_guard lock(mutex_);
  return runCall(chunk, fill);
}

// Expects mutex_ to be held. The returned reference points into the function's last stage, so both
// callers copy the shared pointer.
const std::shared_ptr<MLMultiArray>& LFM3AudioCoreMLBackbone::runCall(const LFM3AudioChunk& chunk,
                                                                      const Fill& fill) {
  Function& f = function(chunk.q);
  // Masks and positions treat the padding as slots 0 to nPad − 1, which holds only if the padded
  // chunk opens the sequence.
  if (chunk.nPad > 0 && chunk.slotStart != 0) {
    throw LFM3AudioError::processingFailed("padding after slot 0");
  }
  // The padding takes effect with the call: a call that fails leaves the backbone as it was.
  const int nPad = chunk.nPad > 0 ? chunk.nPad : nPad_;
  checkFeatures(f, chunk);

  const std::size_t hidden = static_cast<std::size_t>(config_.hiddenSize);
  std::uint16_t* x = halves(f.x);
  // "x" still holds rows of an earlier call, so the padding rows are zeroed each time. The real
  // rows follow them.
  std::fill_n(x, static_cast<std::size_t>(chunk.nPad) * hidden, kOpen);
  fill(x + static_cast<std::size_t>(chunk.nPad) * hidden);

  fillRotary(f, chunk, chunk.slotStart - nPad);
  fillMasks(f, chunk, nPad);
  if (f.writePos) (*f.writePos)[0] = chunk.slotStart;
  if (f.onehot) {
    // Clears the whole array, since the 1 of an earlier call sits at another slot.
    std::fill_n(halves(f.onehot), f.onehot->count(), kOpen);
    halves(f.onehot)[chunk.slotStart] = kOne;
  }

  for (std::size_t i = 0; i < f.stages.size(); ++i) {
    Stage& stage = f.stages[i];
    // Hands over the previous stage's output array itself. Stage 0 keeps the shared "x" filled
    // above.
    if (i > 0) stage.inputs->set(f.stages[i - 1].h, "x");
    // The state belongs to the stage, not to the function, so calls of different q and span
    // continue the same cache.
    stage.model->prediction(*stage.inputs, *states_[i], stage.options);
  }
  // Reached only when every stage has run; if one throws, the next feed is planned from the same
  // slot.
  slot_ = chunk.slotStart + chunk.q;
  nPad_ = nPad;
  if (f.stages.empty()) throw LFM3AudioError::invalidModel("function has no stages");
  return f.stages.back().h;
}

LFM3AudioFeedResult LFM3AudioCoreMLBackbone::feed(const LFM3AudioRows& rows, const LFM3AudioWant& want) {
  std::lock_guard lock(mutex_);
  const std::size_t hidden = static_cast<std::size_t>(config_.hiddenSize);
  const std::size_t n = rows.rowCount(hidden);
  if (n == 0) throw LFM3AudioError::processingFailed("empty feed");
  // The planner takes an int, so a count that would not survive the cast below is refused first.
  if (n > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw LFM3AudioError::contextFull(static_cast<std::int64_t>(slot_) + static_cast<std::int64_t>(n), 0);
  }
  // Padding is asked for only at the start of a sequence, which keeps to runCall's rule that
  // padded chunks start at slot 0.
  const std::vector<LFM3AudioChunk> plan = LFM3AudioPrefill::plan(
      static_cast<int>(n), buckets_, slot_ == 0 && config_.prefill.padFirst, slot_);
  if (plan.empty()) throw LFM3AudioError::processingFailed("no backbone call");

  LFM3AudioRowFiller filler(rows, embedding_);
  std::size_t used = 0;
  std::shared_ptr<MLMultiArray> out;
  for (const LFM3AudioChunk& chunk : plan) {
    const std::size_t real = static_cast<std::size_t>(chunk.q - chunk.nPad);
    // Uses runCall, not call: feed already holds mutex_, which is not recursive. The lambda reads
    // used by reference and runs before used moves on.
    out = runCall(chunk, [&](std::uint16_t* destination) { filler.fill(used, real, destination); });
    used += real;
  }
  // Padding sits at the front of a chunk, so row q − 1 is the last real row.
  const std::uint16_t* last = halves(out) + static_cast<std::size_t>(plan.back().q - 1) * hidden;
  // The row is copied out because the next call of the same function overwrites it. Token −1 goes
  // with a hidden result.
  if (want.wantsHidden()) return {-1, std::vector<std::uint16_t>(last, last + hidden)};
  return {greedy(last, std::get<LFM3AudioWant::Token>(want.value).suppress), {}};
}

std::int32_t LFM3AudioCoreMLBackbone::greedy(const std::uint16_t* hidden,
                                             const std::set<std::int32_t>& suppress) {
  std::copy_n(hidden, static_cast<std::size_t>(config_.hiddenSize), halves(headHidden_));
  head_->prediction(*headInputs_, *headOptions_);
  const auto values = LFM3AudioArrays::require(headOutputs_, "topk_v");
  const auto indices = LFM3AudioArrays::require(headOutputs_, "topk_i");
  // Scores and indices are paired by their flat position, so the counts must agree.
  if (indices->count() != values->count()) {
    throw LFM3AudioError::processingFailed("head returned " + std::to_string(values->count()) +
                                           " topk_v and " + std::to_string(indices->count()) +
                                           " topk_i values");
  }
  // A result of rank 3 is read as [1, chunks, k], so [1, 4, 8] gives 4 chunks of 8. Other ranks
  // count as one chunk.
  const int chunks = values->shape().size() == 3 ? values->shape()[1] : 1;
  const int k = chunks > 0 ? values->count() / chunks : 0;
  // Turns an index within a chunk into a token id: with chunkSize 16384, index 5 of chunk 2 is 2 ×
  // 16384 + 5 = 32773.
  const std::int64_t stride = config_.topk ? config_.topk->chunkSize : config_.vocabSize;
  std::int32_t best = -1;
  float bestScore = -std::numeric_limits<float>::infinity();
  for (int c = 0; c < chunks; ++c) {
    for (int i = 0; i < k; ++i) {
      const int e = c * k + i;
      const std::int64_t id = c * stride + static_cast<std::int64_t>((*indices)[e]);
      // Checked in 64 bits before the casts below, which would otherwise wrap to a different
      // token.
      if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max()) {
        throw LFM3AudioError::processingFailed("head candidate " + std::to_string(id) + " out of range");
      }
      const auto score = static_cast<float>((*values)[e]);
      // Strictly greater: the first of equal scores wins, and NaN never does.
      if (score > bestScore && !suppress.contains(static_cast<std::int32_t>(id))) {
        best = static_cast<std::int32_t>(id);
        bestScore = score;
      }
    }
  }
  // best stays −1 when there were no candidates or each was suppressed, NaN or minus infinity.
  if (best < 0) throw LFM3AudioError::processingFailed("head returned no candidate");
  return best;
}

}  // namespace sonarelle
