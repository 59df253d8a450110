// LFM3AudioCoreMLBackbone runs the recogniser's language model on Core ML. The decoder is cut
// into stages (consecutive layer slices, one multi-function package each); each function of a
// stage is compiled for q rows per call and a cache span. One call runs the chosen function of
// every stage in turn, each stage's output "h" being the next stage's "x", with one state per
// stage holding that stage's key/value cache for every function of it. A top-k head turns the
// last hidden row into candidates, from which the greedy token is chosen.
//
// Life cycle: build it from the pack configuration, the embedding table, the stage sources
// (keyed "<stage index>:<function name>") and the head; feed rows; reset between sequences.
// Stage functions whose sources are deferred load when a call of their q first needs them (or
// at prepare), except the smallest decode function, which the states come from.
//
// Stage features: Float16 "x" [1, q, H] (H = hiddenSize, required), "cos_g"/"sin_g" and
// "cos_s"/"sin_s" [1, q, headDim] (rotary tables of the global and sliding layers), "mask_g"
// [1, 1, q, T] (additive, over cache slots 0 ..< T), "mask_s" [1, 1, q, fifoLen + q] (additive,
// over the sliding window), Int32 "write_pos" [1] (the call's first slot), "onehot" [span] (1 at
// that slot); output "h" [1, q, H]. Open mask entries are 0, blocked ones −30000. Head: Float16
// "h" [1, 1, H] and "rp" [1, 1, vocab] (zeros) → Float16 "topk_v" and Int32 "topk_i"
// [1, chunks, k], the indices counted within each chunk of the vocabulary.
//
// Threading: every operation holds the backbone's lock from start to end (a feed never lets
// another operation in), deferred loads included, so one backbone may be shared by threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ASR/LFM3Audio/LFM3AudioEmbeddingTable.h"
#include "ASR/LFM3Audio/LFM3AudioLanguageModel.h"
#include "ASR/LFM3Audio/LFM3AudioPackConfig.h"
#include "ASR/LFM3Audio/LFM3AudioPrefill.h"
#include "ASR/LFM3Audio/LFM3AudioRope.h"
#include "ASR/LFM3Audio/LFM3AudioStageModel.h"

namespace platform {
class MLModel;
class MLMultiArray;
class MLState;
struct MLPredictionOptions;
}  // namespace platform

namespace sonarelle {

class LFM3AudioInputs;

class LFM3AudioCoreMLBackbone final : public LFM3AudioLanguageModel {
 public:
  // Throws LFM3AudioError.invalidModel "pack config has no RoPE tables", "Core ML hidden size
  // <H> != embedding <W>", "pack has no decode function", "missing tensor h" (head), "h holds
  // <n> values, expected at least <H>" (head), "backbone function <name> has <n> stages, the
  // decode function <m>"; LFM3AudioError.modelNotFound "backbone stage <j> function <name>";
  // and the errors of loading the decode function and of the array helpers, unchanged.
  LFM3AudioCoreMLBackbone(LFM3AudioPackConfig config, LFM3AudioEmbeddingTable embedding,
                          std::map<std::string, LFM3AudioStageModel> stageModels,
                          std::shared_ptr<platform::MLModel> head);
  ~LFM3AudioCoreMLBackbone() override;
  LFM3AudioCoreMLBackbone(const LFM3AudioCoreMLBackbone&) = delete;
  LFM3AudioCoreMLBackbone& operator=(const LFM3AudioCoreMLBackbone&) = delete;

  // reset makes fresh states and returns to slot 0 without padding; when making the states
  // fails, the old ones, the slot and the padding stay.
  void reset() override;
  // prepare builds every pending function of q = rows, in ascending span; the first failure
  // stops it (those built stay built). A q without functions does nothing.
  void prepare(int rows) override;
  // feed runs the rows as the prefill plan's calls. Throws "empty feed", "no backbone call"
  // (no buckets), LFM3AudioError.contextFull when no function of a call's q spans far enough,
  // the row-filling errors, the size and missing-tensor errors of the models' features, "head
  // returned no candidate" and Core ML errors unchanged. Calls run before a failing one stay
  // fed; a failing call leaves the slot where it was.
  LFM3AudioFeedResult feed(const LFM3AudioRows& rows, const LFM3AudioWant& want) override;

  // Writes the real rows of a call at the address it is given.
  using Fill = std::function<void(std::uint16_t*)>;

  // call runs one chunk through every stage and returns the last stage's "h" [1, q, H], which
  // the next call of the same function overwrites. `fill` writes the chunk's real rows (after
  // its padding rows) into "x"; when it throws, nothing runs. Throws as feed, and
  // "padding after slot 0" for a padded chunk elsewhere.
  std::shared_ptr<platform::MLMultiArray> call(const LFM3AudioChunk& chunk, const Fill& fill);

  // Cache slots filled so far, padding included, and padding slots at the front.
  int slot() const;
  int nPad() const;
  const LFM3AudioRope& ropeFull() const { return ropeFull_; }
  const LFM3AudioRope& ropeSliding() const { return ropeSliding_; }
  // The distinct prefill bucket sizes, largest first.
  const std::vector<int>& buckets() const { return buckets_; }

 private:
  struct Stage;
  struct Function;

  void build(Function& function);
  std::vector<std::shared_ptr<platform::MLState>> makeStates();
  Function& function(int q);
  void checkFeatures(const Function& function, const LFM3AudioChunk& chunk) const;
  const std::shared_ptr<platform::MLMultiArray>& runCall(const LFM3AudioChunk& chunk, const Fill& fill);
  void fillRotary(const Function& function, const LFM3AudioChunk& chunk, int base) const;
  void fillMasks(const Function& function, const LFM3AudioChunk& chunk, int nPad) const;
  std::int32_t greedy(const std::uint16_t* hidden, const std::set<std::int32_t>& suppress);

  LFM3AudioPackConfig config_;
  LFM3AudioEmbeddingTable embedding_;
  LFM3AudioRope ropeFull_;
  LFM3AudioRope ropeSliding_;
  std::map<int, std::vector<std::unique_ptr<Function>>> functions_;  // by q, ascending span
  std::size_t decodeStages_ = 0;  // the stage count every function must have
  std::vector<int> buckets_;
  std::shared_ptr<platform::MLModel> head_;
  std::unique_ptr<LFM3AudioInputs> headInputs_;
  std::unique_ptr<platform::MLPredictionOptions> headOptions_;
  std::map<std::string, std::shared_ptr<platform::MLMultiArray>> headOutputs_;
  std::shared_ptr<platform::MLMultiArray> headHidden_;
  std::vector<std::shared_ptr<platform::MLState>> states_;
  int slot_ = 0;
  int nPad_ = 0;
  mutable std::mutex mutex_;
};

}  // namespace sonarelle
