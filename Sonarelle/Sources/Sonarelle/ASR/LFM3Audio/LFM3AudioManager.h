// LFM3AudioManager is the audio language-model recogniser: it owns the tokenizer, the log-mel
// front end, the streaming audio encoder and the backbone built from a loaded model set, and
// transcribes whole recordings (cut at quiet points into segments of at most 30 s, each fed to
// the backbone as a chat prompt with one placeholder per audio row, then greedy text) or live
// audio pushed in pieces (chunks of 96 mel frames, 12 audio rows each, the context restarted
// every 31 chunks). One live session at a time.
//
// Threading: an actor. Every operation holds the manager's lock, which is released around each
// backbone call (not around the encoder), so liveTranscript, startLiveTranscription and
// cancelLiveTranscription run while a transcription waits on the backbone. transcribe,
// appendLiveAudio and finishLiveTranscription pass a first-come-first-served busy gate, so they
// never overlap and run in the order they reached it; waiting cannot be cancelled.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ASR/LFM3Audio/LFM3AudioBackend.h"
#include "ASR/LFM3Audio/LFM3AudioComputeUnits.h"
#include "ASR/LFM3Audio/LFM3AudioLanguageModel.h"
#include "ASR/LFM3Audio/LFM3AudioLogMel.h"
#include "ASR/LFM3Audio/LFM3AudioMelBuffer.h"
#include "ASR/LFM3Audio/LFM3AudioTranscription.h"
#include "Shared/Download/DownloadProgress.h"

namespace sonarelle {

struct LFM3AudioEmbeddingTable;
struct LFM3AudioModels;
class LFM3AudioCoreMLEncoder;
class LFM3AudioTokenizer;

class LFM3AudioManager {
 public:
  // The text of the live prompt, which has no user turn (84 bytes).
  static constexpr const char* kLivePrompt =
      "<|startoftext|><|im_start|>system\nPerform live ASR.<|im_end|>\n<|im_start|>assistant\n";

  // Builds the running objects from `models`. Throws the tokenizer's, the backbone's and the
  // encoder's construction errors, and LFM3AudioError.unsupportedPlatform for a Core AI set
  // below OS 27.
  explicit LFM3AudioManager(const LFM3AudioModels& models);
  ~LFM3AudioManager();
  LFM3AudioManager(const LFM3AudioManager&) = delete;
  LFM3AudioManager& operator=(const LFM3AudioManager&) = delete;

  // LFM3AudioModels::downloadAndLoad, then the manager.
  static std::unique_ptr<LFM3AudioManager> downloadAndLoad(LFM3AudioBackend backend, bool includeSpeech,
                                                           const LFM3AudioComputeUnits& computeUnits,
                                                           const DownloadProgressHandler& progressHandler = {});

  // The Core AI backbone of 4,096 positions and prefill runs of 512 rows. Throws
  // LFM3AudioError.unsupportedPlatform below OS 27, and the backbone's errors.
  static std::shared_ptr<LFM3AudioLanguageModel> makeCoreAIBackbone(const std::filesystem::path& bundle,
                                                                    const LFM3AudioEmbeddingTable& embedding);

  LFM3AudioBackend backend() const { return backend_; }
  bool includesSpeech() const { return includesSpeech_; }

  // --- Offline ---

  // transcribe transcribes 16 kHz mono samples; `language`, when given, is named in the
  // instruction. Throws LFM3AudioError.liveSessionActive (before the gate) while a session is
  // open, and the encoder's, backbone's and tokenizer's errors unchanged (contextFull
  // included); earlier segments' text is then dropped.
  LFM3AudioTranscription transcribe(std::span<const float> samples,
                                    const std::optional<std::string>& language = std::nullopt);
  // The audio file at `file`, in any format the platform reads, converted to 16 kHz mono first;
  // a conversion error is thrown before the gate.
  LFM3AudioTranscription transcribe(const std::filesystem::path& file,
                                    const std::optional<std::string>& language = std::nullopt);

  // --- Live ---

  // startLiveTranscription opens a session and loads the backbone's 13-row calls. Throws
  // LFM3AudioError.liveSessionActive while one is open, and prepare's error (no session left).
  void startLiveTranscription();
  // appendLiveAudio pushes 16 kHz mono samples and returns the transcript so far. Throws
  // LFM3AudioError.noLiveSession without a session, and the models' errors (the session keeps
  // its state from before the call; encoder and backbone keep what the call did). A session
  // cancelled while the call works stays gone: the call runs no further chunk and returns its
  // own text.
  std::string appendLiveAudio(std::span<const float> samples);
  // finishLiveTranscription flushes the rest, ends the session (also when it fails) and returns
  // the final transcript, trimmed. Throws LFM3AudioError.noLiveSession without a session.
  std::string finishLiveTranscription();
  // The transcript stored by the last completed append; "" without a session.
  std::string liveTranscript() const;
  // cancelLiveTranscription drops the session; no gate, no model call.
  void cancelLiveTranscription();

  // How many gated operations wait at the busy gate now (for tests of its order).
  int gateWaiterCount() const;

 private:
  struct LiveState;
  using Lock = std::unique_lock<std::mutex>;

  void acquire(Lock& lock);
  void release();
  // Backbone calls, made with `lock` released.
  void resetBackbone(Lock& lock);
  LFM3AudioFeedResult feed(Lock& lock, const LFM3AudioRows& rows, const LFM3AudioWant& want);
  std::vector<std::int32_t> transcribeSegment(Lock& lock, std::span<const float> segment,
                                              const std::optional<std::string>& language);
  void transcribeLiveChunk(Lock& lock, const LFM3AudioMelBuffer& mel, bool isFinal, LiveState& state);

  LFM3AudioBackend backend_;
  bool includesSpeech_ = false;
  std::unique_ptr<LFM3AudioTokenizer> tokenizer_;
  std::shared_ptr<LFM3AudioLanguageModel> languageModel_;
  std::unique_ptr<LFM3AudioCoreMLEncoder> encoder_;
  LFM3AudioLogMel mel_;
  std::vector<std::int32_t> livePrompt_;
  std::unique_ptr<LiveState> live_;
  std::uint64_t nextSession_ = 1;
  bool busy_ = false;
  std::deque<std::shared_ptr<bool>> waiters_;  // each one's flag turns true when it is resumed
  mutable std::mutex mutex_;
  std::condition_variable resumed_;
};

}  // namespace sonarelle
