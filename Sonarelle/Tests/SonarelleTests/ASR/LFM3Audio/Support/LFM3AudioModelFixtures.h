// Models and tables for tests of the LFM3-Audio encoder and backbones, made by the test: builder
// programs whose outputs tell what the code under test fed them, doubles that record every call,
// and embedding tables whose rows say their own id.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ASR/LFM3Audio/LFM3AudioEmbeddingTable.h"
#include "ASR/LFM3Audio/LFM3AudioPackConfig.h"
#include "ASR/LFM3Audio/LFM3AudioStageModel.h"
#include "ModelRuntime/MLModelDescription.h"
#include "ModelRuntimeTestSupport/MLModelDouble.h"

namespace sonarelle::testing {

// A multi-array feature of a fixed shape, for descriptions made by hand.
platform::MLFeatureDescription arrayFeature(const std::string& name, platform::MLMultiArrayDataType type,
                                            std::vector<int> shape);

// --- Embedding tables ---

// The first two values of row `id` of every fixture table: id mod 1,024 and id ÷ 1,024, exact in
// Float16; the rest of the row is 0.
std::vector<float> embeddingRowHead(std::int32_t id);

// An in-memory table of `vocab` rows of `hidden` values.
LFM3AudioEmbeddingTable embeddingTable(int vocab, int hidden = 2048);

// Writes a sparse table file of `vocab` rows (ftruncate: zeros where nothing is written) with
// the fixture values in the rows `written`, and returns the file.
std::filesystem::path writeSparseEmbeddingTable(const std::filesystem::path& file, int vocab,
                                                const std::vector<std::int32_t>& written,
                                                int hidden = 2048);

// --- Streaming encoder ---

struct EncoderFixtureOptions {
  std::vector<int> tokens = {12, 96, 375};  // one function "n<T>" each
  bool wrongMelSize = false;  // "mel" one column wider than a call
  bool withoutConv = false;   // no "conv" input and no "conv_out"
};

// Writes the encoder program: "mel" [1,128,8T+8], "m1" [4T+4], "m2" [2T+2], "mask" [T,31+T],
// "conv" [1,64,4], "k" and "v" [1,31,64], all Float16 → "emb" [T,2048], row j holding (the
// first new mel frame of token j at bin 0, conv[0] (calls since a reset), Σ m1, the open
// entries of mask row j); "conv_out" = conv + 1, "k_out" = k + 1, "v_out" = v.
std::filesystem::path writeEncoderModel(const std::filesystem::path& directory,
                                        const EncoderFixtureOptions& options = {});

// Loads every function of an encoder written by writeEncoderModel, by tokens per call.
std::map<int, std::shared_ptr<platform::MLModel>> loadEncoderFunctions(const std::filesystem::path& model,
                                                                       const std::vector<int>& tokens);

// --- Backbone stages and head ---

// The stage functions of the fixture pack: q 1 at spans 512 ("decode_512") and 4,096
// ("decode"), q 13, 16 and 64 ("prefill_<q>", span 4,096).
struct StageFunctionShape {
  std::string name;
  int q;
  int span;
};
const std::vector<StageFunctionShape>& stageFunctionShapes();

// The pack of the fixture stages: two stages of those functions, hidden 2048, head dimension
// 64, cache 4,096, fifo 128, sliding window 512, buckets [16, 64] with padding first, a top-k
// head of 4 chunks of 16 candidates over `vocab` ids.
LFM3AudioPackConfig stagePackConfig(int vocab = 64);

// The description of one stage function: Float16 "x" [1,q,2048], "cos_g"/"sin_g"/"cos_s"/
// "sin_s" [1,q,64], "mask_g" [1,1,q,span], "mask_s" [1,1,q,fifo+q], "onehot" [span], Int32
// "write_pos" [1], state "cache" Float16 [1,4096] → "h" [1,q,2048].
platform::MLModelDescription stageDescription(int q, int span, int fifo = 128);

// Writes the two stage programs (stage0.mlmodelc, stage1.mlmodelc) with every function of
// stageFunctionShapes: a call writes 1 into its q state slots from "write_pos" on and returns
// "h" = "x" with element 2 of each row set to Σ state.
std::vector<std::filesystem::path> writeStagePrograms(const std::filesystem::path& directory);
// The same stage program written as the package `package`.
void writeStageProgramPackage(const std::filesystem::path& package);

// Stage sources "<stage>:<function>" loaded from the programs; functions whose q is in
// `deferred` come as loaders that count their loads in `loads` (by key).
std::map<std::string, LFM3AudioStageModel> stageSources(
    const std::vector<std::filesystem::path>& programs, const std::set<int>& deferred = {},
    std::shared_ptr<std::map<std::string, int>> loads = nullptr);

// RecordingStage has a stage's description (or the one given), keeps a copy of every input of
// every call and the state it ran on, and answers "h" = "x".
class RecordingStage : public platform::MLModelDouble {
 public:
  RecordingStage(int q, int span, int fifo = 128);
  explicit RecordingStage(platform::MLModelDescription description);
  // The inputs of call `index`, by name, in row-major order.
  std::map<std::string, std::vector<double>> call(int index) const;
  int calls() const;
  // The input array objects and the state of call `index` (for identity checks).
  std::map<std::string, const platform::MLMultiArray*> arrays(int index) const;
  const platform::MLState* state(int index) const;
  // setFailsToMakeStates makes makeState throw MLModelError (generic) while on.
  void setFailsToMakeStates(bool fails) { failsToMakeStates_ = fails; }
  std::shared_ptr<platform::MLState> makeState() override;

 private:
  struct Record {
    std::map<std::string, std::vector<double>> values;
    std::map<std::string, const platform::MLMultiArray*> arrays;
    const platform::MLState* state;
  };
  mutable std::mutex mutex_;
  std::vector<Record> calls_;
  std::atomic<bool> failsToMakeStates_{false};
};

// The head's description: Float16 "h" [1,1,2048] and "rp" [1,1,vocab] → Float16 "topk_v" and
// Int32 "topk_i" [1,chunks,k].
platform::MLModelDescription headDescription(int vocab, int chunks, int k);

// ScriptedHead is a head double: "h" Float16 [1,1,2048] and "rp" [1,1,vocab] → Float16
// "topk_v" and Int32 "topk_i" [1,chunks,k] from the script of each call (it repeats the last
// entry when it runs out). It records every "h" it is given.
class ScriptedHead : public platform::MLModelDouble {
 public:
  struct Answer {
    std::vector<float> values;          // chunks × k scores
    std::vector<std::int32_t> indices;  // chunks × k indices within their chunk
  };

  ScriptedHead(int vocab, int chunks, int k, std::vector<Answer> script);
  // The "h" values of every call so far.
  std::vector<std::vector<double>> hiddens() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Answer> script_;
  std::vector<std::vector<double>> hiddens_;
};

// An answer whose only real candidate is `id` (chunk id ÷ chunkSize) with score 1; the others
// score −∞.
ScriptedHead::Answer singleCandidate(int chunks, int k, int chunkSize, std::int32_t id);

}  // namespace sonarelle::testing
