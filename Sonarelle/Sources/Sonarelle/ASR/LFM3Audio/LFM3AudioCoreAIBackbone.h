// LFM3AudioCoreAIBackbone runs the recogniser's language model from one Core AI bundle (macOS 27
// and later). The bundle is loaded three times; "prefill" (second load) takes every row of a
// feed but the last in runs of at most `chunk` rows and returns nothing, "main" (first load)
// runs the last row and returns logits, "hidden" (third load) runs it and returns the hidden
// vector. Three state tensors ("keyCache", "valueCache", "convStates") carry the caches from run
// to run; the greedy token is chosen over the full logits.
//
// Tensors of a run over d rows: Float16 "inputs_embeds" [1, d, H]; Int32 positions [1, offset +
// d] holding 0 ..< offset + d (the second input of "main", whatever its name); the output asked
// for [1, d, V or H], read as Float16; the states, with every dynamic dimension at cacheLength,
// updated in place.
//
// Threading: every operation holds the backbone's lock, which a feed releases around each run
// while the states are out of their cells; an operation that needs them meanwhile fails with
// "Core AI states in use", and the running feed's caches stay intact. Callers start no second
// feed or reset before a feed returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ASR/LFM3Audio/LFM3AudioEmbeddingTable.h"
#include "ASR/LFM3Audio/LFM3AudioLanguageModel.h"
#include "ModelRuntime/CoreAI/AIModel.h"
#include "ModelRuntime/CoreAI/NDArray.h"
#include "Shared/CoreAIStorage.h"

namespace sonarelle {

class LFM3AudioCoreAIBackbone final : public LFM3AudioLanguageModel {
 public:
  // Loads and checks the bundle. Throws the runtime's load errors unchanged;
  // LFM3AudioError.invalidModel "unexpected Core AI LM bundle contract", "Core AI bundle has no
  // `<name>` function ([<names>])", "Core AI state <name>" and "Core AI hidden size <H> !=
  // embedding <W>". Precondition: chunk ≥ 1.
  LFM3AudioCoreAIBackbone(const std::filesystem::path& bundle, LFM3AudioEmbeddingTable embedding,
                          int cacheLength, int chunk);

  // reset zeroes the states and returns to offset 0. Throws "Core AI states in use" while a run
  // holds them.
  void reset() override;
  // Nothing to prepare: every function is loaded with the bundle.
  void prepare(int rows) override;
  // feed fills every row first, then runs. Throws "empty feed", LFM3AudioError.contextFull
  // (offset + n, cacheLength) before any run, the row-filling errors (nothing run), "Core AI
  // states in use", "Core AI logits output" / "Core AI hidden output" when the last run gives
  // no output, "Core AI logits returned no candidate" when every logit above −∞ is suppressed,
  // and the runtime's errors. Runs that finished before a failing one stay fed; a failing run
  // leaves the offset where it was.
  LFM3AudioFeedResult feed(const LFM3AudioRows& rows, const LFM3AudioWant& want) override;

  int offset() const;
  int hiddenSize() const { return hiddenSize_; }
  int vocab() const { return vocab_; }
  const std::string& positionsName() const { return positionsName_; }

  // zero writes zero bytes over shape[0] × strides[0] elements of `array` (at least one).
  static void zero(platform::NDArray& array);

 private:
  struct Loaded;
  using State = CoreAIStorage<std::optional<platform::NDArray>>;

  LFM3AudioCoreAIBackbone(Loaded loaded, LFM3AudioEmbeddingTable embedding, int cacheLength, int chunk);
  static Loaded load(const std::filesystem::path& bundle, int cacheLength);

  // run runs `function` over rows first ..< first + count of `buffer`; returns the output asked
  // for, or none. Called with `lock` held; releases it around the runtime's run.
  std::optional<platform::NDArray> run(std::unique_lock<std::mutex>& lock,
                                       const std::shared_ptr<platform::InferenceFunction>& function,
                                       const std::vector<std::uint16_t>& buffer, std::size_t first,
                                       std::size_t count, const std::string* outputName,
                                       const platform::NDArrayDescriptor* output);
  std::int32_t greedy(const platform::NDArray& output, const std::set<std::int32_t>& suppress);

  CoreAIStorage<std::vector<std::shared_ptr<platform::AIModel>>> models_;
  CoreAIStorage<std::shared_ptr<platform::InferenceFunction>> prefill_;
  CoreAIStorage<std::shared_ptr<platform::InferenceFunction>> main_;
  CoreAIStorage<std::shared_ptr<platform::InferenceFunction>> hiddenFunction_;
  CoreAIStorage<platform::NDArrayDescriptor> embeddingsInput_;
  CoreAIStorage<platform::NDArrayDescriptor> positionsInput_;
  std::string positionsName_;
  CoreAIStorage<platform::NDArrayDescriptor> logitsOutput_;
  CoreAIStorage<platform::NDArrayDescriptor> hiddenOutput_;
  LFM3AudioEmbeddingTable embedding_;
  int hiddenSize_ = 0;
  int vocab_ = 0;
  int chunk_ = 0;
  int cacheLength_ = 0;
  State keyCache_;
  State valueCache_;
  State convStates_;
  int offset_ = 0;
  std::vector<float> logits_;
  mutable std::mutex mutex_;
};

}  // namespace sonarelle
