// Model sets for the LFM3-Audio manager and loader tests, made by the test.
//
// managerModels builds an LFM3AudioModels directly: the builder stage programs and encoder, a
// sparse embedding table of the real vocabulary (125,056 rows, the fixture values written for
// ids 0–303 and 124,880–125,055), the fixture tokenizer, and a head double whose token comes
// from a script by call (one call per feed). Stage 0 is wrapped so that every row it is given is
// logged with the feed it belongs to: a token row reads (id mod 1,024, id ÷ 1,024, 0, 0), an
// audio row from the encoder has a non-zero fourth value.
//
// writeModelFolder writes a whole "lfm3-audio-2b" folder for the loader, as the hub holds it.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "ASR/LFM3Audio/LFM3AudioModels.h"
#include "ASR/LFM3Audio/LFM3AudioPackConfig.h"
#include "ModelRuntimeTestSupport/MLModelDouble.h"

namespace sonarelle::testing {

inline constexpr int kManagerVocab = 125056;
inline constexpr std::int32_t kAudioPlaceholder = 125031;

// What the backbone was fed, feed by feed.
class FeedLog {
 public:
  using Row = std::array<double, 4>;
  struct Feed {
    std::vector<Row> rows;
    double positions = 0;  // cache slots the last stage had filled after the feed
  };

  void addRows(const std::vector<Row>& rows);
  void endFeed(double positions);
  std::vector<Feed> feeds() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Row> open_;
  std::vector<Feed> feeds_;
};

bool isAudioRow(const FeedLog::Row& row);
// A feed as ids, each audio row as kAudioPlaceholder.
std::vector<std::int32_t> feedIds(const FeedLog::Feed& feed);

// TokenScriptHead is the head double: "h" [1,1,2048] and "rp" [1,1,vocab] → one candidate, the
// script's id for the call (0 = the first). It ends the log's open feed on every call, can hold
// one call until release() and fail one call with MLModelError (generic) "scripted head failure".
class TokenScriptHead : public platform::MLModelDouble {
 public:
  using Script = std::function<std::int32_t(int call)>;

  TokenScriptHead(int vocab, Script script, std::shared_ptr<FeedLog> log);
  void holdCall(int call);
  void waitUntilHeld();
  void release();
  void failCall(int call);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = -1;
  bool holding_ = false;
  bool released_ = false;
  int failing_ = -1;
};

// A script that answers ids[call], then the last id for ever.
TokenScriptHead::Script scriptOf(std::vector<std::int32_t> ids);

struct ManagerModels {
  LFM3AudioModels models;
  std::shared_ptr<TokenScriptHead> head;
  std::shared_ptr<FeedLog> log;
};

// The files are written once per process; each call loads them afresh.
ManagerModels managerModels(TokenScriptHead::Script script);

// --- Loader folders ---

struct ModelFolderOptions {
  bool packageOnlyStage = false;   // stage A only as "coreml/<name>.mlpackage"
  bool planBeyondStages = false;   // a plan whose calls name a third stage
  bool threeEntryShape = false;    // embedding shape [64, 2048, 1]
  std::function<void(LFM3AudioPackConfig&)> editConfig = nullptr;  // last change before config.json is written
};

// The pack of the folder: the catalogue's stage and head package names, the fixture stage
// functions, vocabulary 64, a top-k head of 4 chunks of 16.
LFM3AudioPackConfig folderPackConfig();

// Writes config.json, tokenizer.json, embed_tokens.f16.bin (64 rows), both stages, a builder
// head (top-k of the first 64 values of "h") and the encoder, with coremldata.bin in each
// compiled model.
void writeModelFolder(const std::filesystem::path& directory, const ModelFolderOptions& options = {});

// Writes "coreai/LFM3-Audio-u8b32-f16L20-23.aimodel" (its three files) into `directory`.
std::filesystem::path writeCoreAIFolder(const std::filesystem::path& directory);

}  // namespace sonarelle::testing
