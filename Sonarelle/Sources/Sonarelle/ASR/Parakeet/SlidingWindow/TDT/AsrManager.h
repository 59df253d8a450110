// AsrManager is the batch recogniser of the Parakeet TDT models. It holds one model set
// (preprocessor, encoder or a shorter function of its ladder, prediction and joint networks,
// vocabulary) and turns 16 kHz mono audio into an ASRResult with token timings and a confidence.
// A window of up to 240,000 samples (15 s) runs through the inference pipeline once: it is padded
// to the full window, encoded, decoded greedily with durations and post-processed. A window of
// clear speech that decodes to nothing is retried under other length policies.
//
// Life cycle: make() an instance (with a set, or load one later with loadModels), transcribe
// samples, files or buffers, each call with a TdtDecoderState the caller owns; cleanup() drops the
// models. The sliding-window recogniser drives it window by window through transcribeChunk,
// carrying one decoder state through its windows.
//
// Threading: the manager is an actor shared by reference. Every public operation takes its lock,
// and releases it around each model prediction, decode, array-cache and progress call, so two
// calls on one instance interleave; each call reads the actor's state again after such a wait.
// Calls that share one decoder state must not overlap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "ASR/Parakeet/AsrTypes.h"
#include "ASR/Parakeet/SlidingWindow/TDT/AsrModels.h"
#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.h"
#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtHypothesis.h"
#include "ASR/Parakeet/SlidingWindow/TDT/InferenceLengthPolicy.h"
#include "Shared/AppLogger.h"
#include "Shared/AudioConverter.h"
#include "Shared/ProgressEmitter.h"
#include "Shared/TokenLanguageFilter.h"

namespace platform {
class AVAudioPCMBuffer;
class MLFeatureProvider;
class MLModel;
class MLMultiArray;
struct MLPredictionOptions;
class URL;
}  // namespace platform

namespace sonarelle {

class AsrManager : public std::enable_shared_from_this<AsrManager> {
  struct Passkey {};

 public:
  using InferenceLengthPolicy = sonarelle::InferenceLengthPolicy;

  // One decoded window of long audio, as the chunked driver reports it to the window handler.
  struct WindowProgress {
    int index = 0;            // position of the window in the plan
    int windowCount = 0;      // windows in the plan
    double startSeconds = 0;  // an encoder frame index × 0.08 s
    double endSeconds = 0;    // an encoder frame index × 0.08 s
    std::string text;         // the window's tokens as convertTokensToText renders them
  };
  // Called synchronously from the chunked driver's tasks; must be safe to call from any thread.
  using WindowHandler = std::function<void(const WindowProgress&)>;

  // What one inference pass found: the hypothesis with window or global frames as the pass's
  // globalFrameOffset makes them, and element 0 of the encoder's "encoder_length".
  struct InferenceResult {
    TdtHypothesis hypothesis;
    int encoderSequenceLength = 0;
  };

  // One window step of a streaming caller (transcribeChunk).
  struct ChunkTranscription {
    std::vector<int> tokens;         // the window's new token ids, in order
    std::vector<int> timestamps;     // the window frame of each token
    std::vector<float> confidences;  // the confidence of each token
    int encoderSequenceLength = 0;   // valid encoder frames of the window
    // Tokens at the end of the caller's transcript to remove before appending `tokens`.
    int droppedPreviousTokens = 0;
  };

  // The four parallel token lists after droppingUnknownTokens.
  struct TokenLists {
    std::vector<int> tokenIds;
    std::vector<int> timestamps;
    std::vector<float> confidences;
    std::vector<int> tokenDurations;
    friend bool operator==(const TokenLists&, const TokenLists&) = default;
  };

  // What reconcileFinalWindowSeam decided.
  struct SeamReconciliation {
    int droppedPrevious = 0;  // tokens to remove from the end of the previous transcript
    int droppedCurrent = 0;   // tokens to remove from the start of the new window
    friend bool operator==(const SeamReconciliation&, const SeamReconciliation&) = default;
  };

  // A word of a piece list: its core (wordCore) and the frame of its first piece.
  struct WordRecord {
    std::string core;
    int frame = 0;
    friend bool operator==(const WordRecord&, const WordRecord&) = default;
  };

  // A de-duplicated window: the tokens left and how many leading ones were removed.
  struct Deduplication {
    std::vector<int> deduped;
    int removedCount = 0;
    friend bool operator==(const Deduplication&, const Deduplication&) = default;
  };

  // ---- Life cycle ----

  // make returns a new manager over `config`, adopting `models` when given. It also starts,
  // without waiting, one task that pre-allocates the window's arrays in the shared array cache
  // ([1, 240000] Float32, [1] Int32, [2, 1, 640] Float32) and one that opens a progress session.
  // Never fails.
  static std::shared_ptr<AsrManager> make(const ASRConfig& config = ASRConfig::default_(),
                                          std::optional<AsrModels> models = std::nullopt);
  AsrManager(Passkey, const ASRConfig& config);
  AsrManager(const AsrManager&) = delete;
  AsrManager& operator=(const AsrManager&) = delete;

  // loadModels adopts `models` in place of the current set, logging before and after.
  void loadModels(const AsrModels& models);

  // cleanup drops the model set and every model, and starts a task that empties the shared array
  // cache. The vocabulary, punctuation ids, settings, progress emitter and window handler stay;
  // loadModels may follow.
  void cleanup();
  // reset starts a task that empties the shared array cache; nothing else changes.
  void reset();

  // ---- Transcription ----
  //
  // Every transcription throws ASRError::notInitialized without a complete model set and
  // ASRError::invalidAudioData below 0.3 s of audio (4,800 samples at 16 kHz). Model, decoder and
  // array failures are thrown unchanged; the actor stays usable after any of them.

  // transcribe decodes 16 kHz mono samples. Audio of at most 240,000 samples is one window; above
  // that a progress session is opened (when none is), the chunked driver (ChunkProcessor)
  // transcribes the audio in overlapping windows and the session ends with the outcome. The
  // decoder state is used only for a single window.
  ASRResult transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState,
                       std::optional<Language> language = std::nullopt);
  // transcribe reads a file: with streaming on, a file longer than config().streamingThreshold()
  // at the target rate goes to transcribeDiskBacked; any other is read into memory and
  // transcribed as samples. File and conversion errors propagate unchanged.
  ASRResult transcribe(const platform::URL& url, TdtDecoderState& decoderState,
                       std::optional<Language> language = std::nullopt);
  // transcribe takes a buffer as it is when it is 16 kHz mono Float32, else converts it to that.
  ASRResult transcribe(const platform::AVAudioPCMBuffer& buffer, TdtDecoderState& decoderState,
                       std::optional<Language> language = std::nullopt);
  // transcribeDiskBacked reads a file through a memory-mapped source (a temporary raw file for
  // any file that is not 16-bit PCM mono at the target rate, removed on every way out) and
  // transcribes it with the chunked driver, whatever its length; above 240,000 samples inside a
  // progress session. Throws ASRError::invalidAudioData below 0.3 s and the factory's errors. The
  // decoder state is never touched.
  ASRResult transcribeDiskBacked(const platform::URL& url, TdtDecoderState& decoderState,
                                 std::optional<Language> language = std::nullopt);

  // transcriptionProgressStream is the progress session's stream, opening a session (which
  // yields 0.0 first) when none is open. Two long transcriptions on one instance share it.
  ProgressEmitter::ProgressStream transcriptionProgressStream();

  // setWindowHandler replaces the handler the chunked driver calls once per decoded window.
  void setWindowHandler(WindowHandler handler);
  WindowHandler windowHandler() const;

  // ---- State ----

  const ASRConfig& config() const { return config_; }
  // The adopted set; none before adoption and after cleanup().
  std::optional<AsrModels> asrModels() const;
  // Decoder and joint present, and the front end complete: the preprocessor alone for a fused
  // set (or when no set is adopted), preprocessor and encoder otherwise.
  bool isAvailable() const;
  // 1 for an adopted tdtCtc110m set, else 2.
  int decoderLayerCount() const;
  // The seconds of every ladder function, in ladder order.
  std::vector<double> encoderLadderSeconds() const;
  // The configured override, else true without a set and for v2 and tdtCtc110m, false for the
  // other versions.
  bool melChunkContext() const;
  // The options every preprocessor and encoder prediction of this actor uses, with no output
  // backings; made on first use.
  std::shared_ptr<platform::MLPredictionOptions> predictionOptions();
  // Token id → piece of the last adopted set (empty before any).
  std::unordered_map<int, std::string> vocabulary() const;
  // Sentence-final punctuation ids of the last adopted vocabulary; {7883, 7956, 8020} before.
  std::set<int> punctuationTokenIds() const;

  // convertTokensToText looks the ids up (skipping ids without a piece, empty pieces and
  // "<unk>"), joins the pieces, turns every "▁" into a space and trims horizontal blanks (not line
  // breaks) at both ends.
  std::string convertTokensToText(const std::vector<int>& tokenIds) const;

  // ---- Inference pipeline ----

  // The length policies the empty-decode recovery tries, in order: encoderFull,
  // preprocessorFull, trimmedTail, encoderFull+trimmedTail, preprocessorFull+trimmedTail.
  static const std::vector<InferenceLengthPolicy>& emptyDecodeRecoveryPolicies();

  // executeMLInferenceWithTimings runs one window through the models and the decoder. The
  // samples are usually a window padded with zeros; `originalLength` is the actual length
  // (default: all samples), `actualAudioFrames` the frames to decode (default: the actual length
  // in encoder frames). The other arguments go to the decoder unchanged; the decoder advances
  // `decoderState`. For v3-family sets a pass over at least 2 s of audible speech that yields no
  // token at all is retried on copies of the entry state under each recovery policy; the first
  // credible retry wins and its state replaces `decoderState`, otherwise the first result and
  // state stand. Throws ASRError::notInitialized for missing models, ASRError::processingFailed
  // for unusable encoder output or a mel that cannot be sliced, platform::CancellationError when
  // the task is cancelled before the preprocessor or the encoder, and model, decoder or
  // state-copy errors unchanged (a failing retry at once).
  InferenceResult executeMLInferenceWithTimings(
      const std::vector<float>& samples, std::optional<int> originalLength,
      std::optional<int> actualAudioFrames, TdtDecoderState& decoderState,
      int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset,
      std::optional<Language> language, std::optional<int> emitTokensAfterGlobalFrame,
      std::optional<int> initialTimeIndexOverride);

  // preparePreprocessorInput lends a Float32 [1, n] array from the shared array cache, copies the
  // samples into it and pairs it, as "audio_signal", with "audio_length" (Int32 [1]: the given
  // length, else n). The caller gives the signal array back. Throws the cache's allocation error,
  // and ASRError::processingFailed for lengths beyond 32 bits.
  std::shared_ptr<platform::MLFeatureProvider> preparePreprocessorInput(
      const std::vector<float>& samples, std::optional<int> actualLength);

  // slicingMel returns the provider with its Float32 "mel" [1, bins, F] cut to the first `frames`
  // frames (a new array; the other features carried over). Without a rank-3 "mel", or when it
  // already has `frames` frames, the provider is returned as it is. Throws
  // ASRError::processingFailed("Cannot slice mel <shape> of type <raw type> to <frames> frames")
  // for any other mel.
  static std::shared_ptr<platform::MLFeatureProvider> slicingMel(
      const std::shared_ptr<platform::MLFeatureProvider>& provider, int frames);
  // declaringFullMelLength returns the provider with "mel_length" replaced by a new array of its
  // shape and type whose element 0 is the rank-3 "mel"'s last dimension; unchanged without both.
  static std::shared_ptr<platform::MLFeatureProvider> declaringFullMelLength(
      const std::shared_ptr<platform::MLFeatureProvider>& provider);
  // Whether the first min(count, actualLength) samples are at least 32,000 and their RMS (summed
  // in double precision) is at least 0.003.
  static bool shouldRecoverEmptyDecode(const std::vector<float>& samples, int actualLength);
  // At least 2 tokens whose mean confidence (single precision) is at least 0.7.
  static bool recoveryIsCredible(const TdtHypothesis& hypothesis);

  struct AlignedAudio {
    std::vector<float> samples;
    int frameAlignedLength = 0;
  };
  // With `allowAlignment`, samples padded with zeros up to a multiple of 1,280 when that stays
  // within 240,000; in every other case the samples unchanged with their count.
  static AlignedAudio frameAlignedAudio(std::vector<float> samples, bool allowAlignment);

  // ---- Token post-processing ----

  // droppingUnknownTokens removes the tokens whose piece is "<unk>"; each other list is filtered
  // to the same positions when it is as long as the ids, and returned as it is otherwise.
  TokenLists droppingUnknownTokens(std::vector<int> tokenIds, std::vector<int> timestamps,
                                   std::vector<float> confidences,
                                   std::vector<int> tokenDurations) const;
  // createTokenTimings makes one timing per token in frame order (stable for equal frames):
  // start max(0, frame − D) × 0.08 s with the emission delay D of TDT_EMISSION_DELAY_FRAMES (read
  // at each call; 1 when absent or not a 64-bit integer), end from the duration when one is
  // given and positive, else the next token's start, at least one frame and 1 ms after the start.
  // No timings unless timestamps and confidences are as long as the ids; an empty durations list
  // means none were given.
  std::vector<TokenTiming> createTokenTimings(const std::vector<int>& tokenIds,
                                              const std::vector<int>& timestamps,
                                              const std::vector<float>& confidences,
                                              const std::vector<int>& tokenDurations) const;
  // calculateConfidence is 0.1 for an empty text, 0.5 (with a warning) when the confidences are
  // missing or not one per token, else their mean clamped to [0.1, 1].
  float calculateConfidence(int tokenCount, bool isEmpty,
                            const std::vector<float>& tokenConfidences) const;

  // ---- Windowed transcription ----

  // transcribeWithState is the in-memory road behind transcribe(samples): one window of at most
  // 240,000 samples, aligned to whole encoder frames and padded, decoded on `decoderState`.
  ASRResult transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                std::optional<Language> language = std::nullopt);

  // transcribeChunk decodes the next overlapping window (at most 240,000 samples) of a stream
  // whose transcript so far is `previousTokens` with their global frames. With frames given it
  // restarts the decoder on a fresh state at the last word of the transcript (never before
  // `stableTokenFloor`), re-decodes that word and reconciles it with the window; without them it
  // carries `decoderState` on. Tokens that repeat earlier ones are removed. Throws
  // ASRError::processingFailed for a longer window or a restart state that cannot be allocated
  // (the caller's state is then unchanged), and the pass's errors.
  ChunkTranscription transcribeChunk(const std::vector<float>& samples,
                                     TdtDecoderState& decoderState,
                                     const std::vector<int>& previousTokens,
                                     const std::optional<std::vector<int>>& previousTokenTimestamps,
                                     int globalFrameOffset, bool isLastChunk,
                                     std::optional<Language> language, int stableTokenFloor);

  // stableStreamingTokenCount is the number of tokens before the last word start: 0 without one,
  // or when it is the first token.
  int stableStreamingTokenCount(const std::vector<int>& tokenIds) const;

  // removeDuplicateTokenSequence drops the leading tokens of `current` that repeat the end of
  // `previous`: a repeated sentence-final punctuation token, then the longest suffix-prefix
  // overlap of 2 to `maxOverlap` tokens, else the first run of 2 or more found among the last 15
  // previous tokens starting in the first boundarySearchFrames current positions (together with
  // the current tokens before it). Tokens match by id and, when both frames are known (frame
  // lists as long as their ids), by frames at most `frameTolerance` apart. Reads only config();
  // used by transcribeChunk.
  Deduplication removeDuplicateTokenSequence(
      const std::vector<int>& previous, const std::vector<int>& current, int maxOverlap,
      const std::optional<std::vector<int>>& previousTimestamps,
      const std::optional<std::vector<int>>& currentTimestamps, int frameTolerance,
      const std::set<int>* punctuationTokens) const;

  // ---- Word pieces ----
  //
  // A marked piece begins with "▁" (U+2581) or a space; white space is Zs and tab; punctuation is
  // P*. All tests read Unicode scalars.

  // The index of the last marked piece, punctuation included; none when it is the first or
  // there is none.
  static std::optional<int> trailingWordStartIndex(const std::vector<std::string>& pieces);
  // Whether the piece without one leading "▁", trimmed of white space, is non-empty punctuation.
  static bool isPunctuationPiece(const std::string& piece);
  // Whether the piece at `index` (inside the list) starts a word: marked and not punctuation, or
  // a marked joiner ("'", "’", "-") followed by an unmarked non-punctuation piece.
  static bool startsWordPiece(const std::vector<std::string>& pieces, int index);
  // The exclusive end of the word that starts at `start`.
  static int wordExtent(const std::vector<std::string>& pieces, int start);
  // The pieces joined, "▁" as spaces, "’" as "'", lower-cased, without leading and trailing
  // white space and punctuation.
  static std::string wordCore(const std::vector<std::string>& pieces);
  // The words among the first min(pieces, limit, frames) pieces; a word cut by the limit keeps
  // the pieces before it.
  static std::vector<WordRecord> words(const std::vector<std::string>& pieces,
                                       const std::vector<int>& timestamps, int limit);
  // The pieces of the first word; empty without a word start.
  static std::vector<std::string> firstWordPieces(const std::vector<std::string>& pieces);

  // reconcileFinalWindowSeam decides, after a restart at the previous transcript's last word
  // (which starts at index `trailingWordStart`), whether the new window's decode replaces that
  // word (droppedPrevious is its token count) and how many leading tokens of the new window
  // repeat tokens that stay. All frames are global. Inconsistent lists give (0, 0).
  static SeamReconciliation reconcileFinalWindowSeam(
      const std::vector<int>& previousTokens, const std::vector<int>& previousTimestamps,
      int trailingWordStart, const std::vector<int>& currentTokens,
      const std::vector<int>& currentTimestamps, const std::vector<std::string>& currentPieces,
      const std::vector<std::string>& previousPieces,
      const std::vector<std::string>& suppressedPieces,
      const std::vector<int>& suppressedTimestamps, int jitterFrames, int frameTolerance);

 private:
  using Lock = std::unique_lock<std::mutex>;
  using Vocabulary = std::unordered_map<int, std::string>;

  void adopt(const AsrModels& models);
  bool isAvailableLocked() const;
  int decoderLayerCountLocked() const;
  std::shared_ptr<platform::MLPredictionOptions> predictionOptionsLocked();
  std::vector<std::string> piecesOf(const std::vector<int>& tokenIds) const;

  ASRResult transcribeSamples(Lock& lock, const std::vector<float>& samples,
                              TdtDecoderState& decoderState, std::optional<Language> language);
  ASRResult transcribeWithStateLocked(Lock& lock, const std::vector<float>& samples,
                                      TdtDecoderState& decoderState,
                                      std::optional<Language> language);
  ASRResult transcribeDiskBackedLocked(Lock& lock, const platform::URL& url,
                                       std::optional<Language> language);
  // Reports the chunked driver's fractions to the progress emitter while the manager lives.
  std::function<void(double)> chunkProgressHandler();

  struct PassArguments {
    std::optional<int> originalLength{};
    std::optional<int> actualAudioFrames{};
    int contextFrameAdjustment = 0;
    bool isLastChunk = false;
    int globalFrameOffset = 0;
    std::optional<Language> language{};
    std::optional<int> emitTokensAfterGlobalFrame{};
    std::optional<int> initialTimeIndexOverride{};
  };
  InferenceResult executeInference(Lock& lock, const std::vector<float>& samples,
                                   const PassArguments& arguments, TdtDecoderState& decoderState);
  InferenceResult runInference(Lock& lock, const std::vector<float>& samples,
                               const PassArguments& arguments, InferenceLengthPolicy lengthPolicy,
                               TdtDecoderState& decoderState);
  InferenceResult runPass(Lock& lock, const std::shared_ptr<platform::MLFeatureProvider>& input,
                          int actualLength, const PassArguments& arguments,
                          InferenceLengthPolicy lengthPolicy, TdtDecoderState& decoderState);
  std::shared_ptr<platform::MLFeatureProvider> preparePreprocessorInputLocked(
      Lock& lock, const std::vector<float>& samples, std::optional<int> actualLength);
  void giveBackSignal(Lock& lock, std::shared_ptr<platform::MLMultiArray> signal);
  static std::shared_ptr<platform::MLFeatureProvider> createFeatureProvider(
      const std::vector<std::pair<std::string, std::shared_ptr<platform::MLMultiArray>>>& features);
  static std::shared_ptr<platform::MLFeatureProvider> prepareEncoderInput(
      const platform::MLModel& encoder,
      const std::shared_ptr<platform::MLFeatureProvider>& preprocessorOutput,
      const std::shared_ptr<platform::MLFeatureProvider>& originalInput);

  // `text` with every "▁" replaced by a space.
  static std::string markersAsSpaces(const std::string& text);
  // The post-processing over one vocabulary, for callers that hold the lock.
  static std::string textOfTokens(const Vocabulary& vocabulary, const std::vector<int>& tokenIds);
  static TokenLists droppingUnknownTokens(const Vocabulary& vocabulary, std::vector<int> tokenIds,
                                          std::vector<int> timestamps,
                                          std::vector<float> confidences,
                                          std::vector<int> tokenDurations);
  static std::vector<TokenTiming> tokenTimings(const Vocabulary& vocabulary,
                                               const std::vector<int>& tokenIds,
                                               const std::vector<int>& timestamps,
                                               const std::vector<float>& confidences,
                                               const std::vector<int>& tokenDurations);
  // Held lock: the result of a single-window decode.
  ASRResult postProcessedResult(const TdtHypothesis& hypothesis, double duration,
                                double processingTime) const;

  const AppLogger logger_{"ASR"};
  const ASRConfig config_;
  const AudioConverter audioConverter_;
  // Shared with the tasks make() starts, which may outlive the actor.
  const std::shared_ptr<ProgressEmitter> progressEmitter_ = std::make_shared<ProgressEmitter>();

  mutable std::mutex mutex_;
  std::shared_ptr<platform::MLModel> preprocessorModel_;
  std::shared_ptr<platform::MLModel> encoderModel_;
  std::vector<EncoderLadderFunction> encoderLadder_;
  std::shared_ptr<platform::MLModel> decoderModel_;
  std::shared_ptr<platform::MLModel> jointModel_;
  std::optional<AsrModels> asrModels_;
  // Replaced, never changed in place, so a pass can keep reading the ones it started with.
  std::shared_ptr<const Vocabulary> vocabulary_ = std::make_shared<const Vocabulary>();
  std::shared_ptr<const std::set<int>> punctuationTokenIds_;
  std::shared_ptr<platform::MLPredictionOptions> predictionOptions_;
  WindowHandler windowHandler_;
};

}  // namespace sonarelle
