// LFM3AudioPackConfig describes how the recogniser's language-model backbone was cut into Core ML
// packages: its dimensions, rotary position tables, token-embedding table, stages (one package
// each, with several named functions), prefill row buckets, top-k head layout and head package.
// It is read from a model folder's "assets/config.json" (snake-case keys, unknown keys ignored,
// integers whole JSON numbers) and can be written back with the same keys. A plain value.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class JSONObjectDecoder;
class JSONWriter;
}  // namespace platform

namespace sonarelle {

struct LFM3AudioPackConfig {
  // RoPE parameters of one attention kind.
  struct Rope {
    double theta = 0;  // the base
    int pairs = 0;     // how many of the headDim / 2 frequency pairs rotate; the rest stay still
    bool operator==(const Rope&) const = default;
  };

  // The token-embedding table as the pack records it; the loader reads it from a fixed path.
  struct Embedding {
    std::string file;
    std::vector<int> shape;  // [vocabulary, hidden]
    bool operator==(const Embedding&) const = default;
  };

  // One named function of a stage package.
  struct Function {
    std::string name;
    int q = 0;                // rows one call processes
    std::optional<int> span;  // cache positions the call attends to; absent means cacheLen
    std::string role;         // "prefill" or "decode"; other roles make no call plan
    // The function to run in each stage, in stage order; absent means `name` in every stage.
    std::optional<std::vector<std::string>> calls;
    bool operator==(const Function&) const = default;
  };

  struct Stage {
    std::string package;  // the stage's Core ML package, found under "coreml/"
    std::vector<Function> functions;
    bool operator==(const Stage&) const = default;
  };

  struct Prefill {
    std::vector<int> buckets;  // row counts a prefill call may be padded to
    bool padFirst = false;     // padding rows go before the real rows
    bool operator==(const Prefill&) const = default;
  };

  // The head's candidates: a token id is chunk × chunkSize + its index in the chunk.
  struct TopK {
    int k = 0;
    int chunks = 0;
    int chunkSize = 0;
    bool operator==(const TopK&) const = default;
  };

  struct Head {
    std::string package;
    bool operator==(const Head&) const = default;
  };

  // One distinct call the backbone must be able to make.
  struct CallPlan {
    int q = 0;
    int span = 0;
    std::vector<std::string> calls;  // one function name per stage
    bool operator==(const CallPlan&) const = default;
  };

  int hiddenSize = 0;  // must be 2048
  int vocabSize = 0;
  int headDim = 0;  // the RoPE tables have headDim / 2 frequencies
  int cacheLen = 0;  // key/value cache positions; the default span
  int fifoLen = 0;  // rolling cache of the sliding-attention layers
  int slidingWindow = 0;
  std::map<std::string, Rope> rope;  // must hold "full" and "sliding"
  Embedding embedding;
  std::vector<Stage> stages;  // in execution order; never empty
  Prefill prefill;
  std::optional<TopK> topk;
  Head head;

  // load reads and checks the file. Throws LFM3AudioError.modelNotFound with the file name when
  // it is missing; the platform's read or decoding error unchanged (DecodingError for a missing
  // key, a wrong type or a number that is not a whole number within 32 bits);
  // LFM3AudioError.invalidModel "unexpected backbone pack config" when hiddenSize is not 2048,
  // "full" or "sliding" is missing under rope, or there are no stages; and
  // LFM3AudioError.invalidModel "pack package name <package> is not a file name" for a stage or
  // head package whose model name could leave the "coreml/" folder.
  static LFM3AudioPackConfig load(const std::filesystem::path& file);

  static LFM3AudioPackConfig decode(const platform::JSONObjectDecoder& object);
  // Writes the record with the file's keys; an absent topk, span or calls is left out.
  void encode(platform::JSONWriter& writer) const;

  // callPlans lists, from the functions of the last stage only and in their order, one plan per
  // "prefill" or "decode" function whose call list (joined with "|") no earlier function had.
  std::vector<CallPlan> callPlans() const;

  // modelName is a package name without its path extension: the model the loader looks for
  // under "coreml/".
  static std::string modelName(std::string_view package);

  bool operator==(const LFM3AudioPackConfig&) const = default;
};

}  // namespace sonarelle
