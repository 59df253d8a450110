// ChunkProcessor transcribes recordings longer than one model window (240,000 samples, 15 s at
// 16 kHz) in overlapping windows. This header holds its pure long-audio algorithms:
//   - planning: the window and stride sizes, where windows start (on a fixed grid, or moved to a
//     quiet point near it), how much earlier audio each window decodes as warm-up or sees as mel
//     context, and where its audio ends (the recording's speech end, the next pause cut);
//   - merging: two windows' token lists become one, aligned in their overlap so that no word is
//     assembled from the pieces of two windows, with seam-aware re-timing;
//   - seam-word collapse: a word decoded twice across a seam in another letter case is kept once;
//   - the driver: windows decoded in parallel on a pool of recognisers that share one model set,
//     merged in window order, token-free stretches of speech at the seams re-decoded and
//     spliced in (seam-gap repair), or, when asked, three window plans probed and the recording
//     decoded with the best one (dual-decode arbitration).
//
// A ChunkProcessor is an immutable value over a shared sample source; copies share the source,
// and any number of threads may use one at once. Every sample read is one copySamples into a
// zero-filled buffer; a read error is thrown out unchanged. Samples are at 16 kHz; a frame is an
// encoder frame of 1,280 samples (0.08 s).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ASR/Parakeet/AsrTypes.h"
#include "ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.h"
#include "ASR/Parakeet/SlidingWindow/TDT/TokenTuple.h"
#include "Shared/AppLogger.h"
#include "Shared/TokenLanguageFilter.h"

namespace sonarelle {

class AsrManager;
class AudioSampleSource;
struct TdtHypothesis;

// Where one window starts and how.
struct ChunkStartDecision {
  std::int64_t start = 0;        // sample where the window starts
  bool useWarmupPrefix = false;  // the window decodes a warm-up prefix before `start`
  bool pauseCut = false;         // `start` lies at a detected pause

  friend bool operator==(const ChunkStartDecision&, const ChunkStartDecision&) = default;
};

// One window of a plan. Samples before `start` are read as warm-up (decoded, their tokens
// belong to the previous window) or as mel context (seen by the front end only).
struct PlannedWindow {
  int index = 0;                    // position in the plan, from 0
  std::int64_t start = 0;           // first sample whose tokens belong to this window
  std::int64_t warmupSamples = 0;   // samples before `start` decoded as warm-up
  std::int64_t contextSamples = 0;  // samples before `start` given as mel context only
  std::int64_t chunkEnd = 0;        // nominal end (exclusive), at most the sample count
  std::int64_t audioEnd = 0;        // end of the audio read and decoded, at most chunkEnd
  bool isLastChunk = false;         // the nominal span reaches the end of the recording

  friend bool operator==(const PlannedWindow&, const PlannedWindow&) = default;
};

// The encoder frames of one window, for its seams.
struct WindowFrames {
  int decodeStart = 0;  // frame at which the window's decoding begins (its warm-up included)
  int end = 0;          // frame of its audioEnd

  friend bool operator==(const WindowFrames&, const WindowFrames&) = default;
};

class ChunkProcessor {
 public:
  // The window geometry of a model, in samples.
  struct ChunkLayout {
    std::int64_t chunkSamples = 0;
    std::int64_t strideSamples = 0;
    std::int64_t melContextSamples = 0;
    std::int64_t warmupPrefixSamples = 0;

    friend bool operator==(const ChunkLayout&, const ChunkLayout&) = default;
  };

  // The frames of the two windows whose token lists meet at a seam.
  struct SeamWindows {
    WindowFrames left;   // the window whose tokens end the left list
    WindowFrames right;  // the window of the right list
  };

  // The word next to a seam gap: its comparable text and the frame of its first token.
  struct NeighborWord {
    std::string text;
    int timestamp = 0;
    friend bool operator==(const NeighborWord&, const NeighborWord&) = default;
  };

  // Receives the fraction of a transcription done, in [0, 1].
  using ProgressHandler = std::function<void(double)>;
  using WorkerPool = std::vector<std::shared_ptr<AsrManager>>;
  using Vocabulary = std::unordered_map<int, std::string>;

  // `sampleSource` must not be null; `overlapSeconds` must be finite and at least 0. Every
  // caller in the toolkit uses the defaults.
  explicit ChunkProcessor(std::shared_ptr<const AudioSampleSource> sampleSource,
                          double overlapSeconds = 2.0, std::int64_t melContextSamples = 1280,
                          int noMelWarmupPrefixFrames = 0);

  const std::shared_ptr<const AudioSampleSource>& sampleSource() const { return sampleSource_; }
  std::int64_t totalSamples() const { return totalSamples_; }  // the source's sampleCount
  const AppLogger& logger() const { return logger_; }          // category "ChunkProcessor"
  double overlapSeconds() const { return overlapSeconds_; }    // nominal overlap of windows
  // Mel context given before a window's start when the model uses mel chunk context.
  std::int64_t melContextSamples() const { return melContextSamples_; }
  // Warm-up prefix of v3-family models without mel chunk context, in frames.
  int noMelWarmupPrefixFrames() const { return noMelWarmupPrefixFrames_; }

  // ---- Planning ------------------------------------------------------------------------------

  // chunkLayout: windows of at most 240,000 samples less one mel hop (and the mel context when
  // `melChunkContext` is on) in whole frames, 239,360 or 238,080; the stride leaves
  // overlapSeconds of overlap in whole frames (207,360 or 206,080 at 2 s); the warm-up prefix is
  // noMelWarmupPrefixFrames frames for a v3-family version without mel chunk context, else 0.
  ChunkLayout chunkLayout(bool melChunkContext,
                          std::optional<AsrModelVersion> modelVersion) const;

  // strideSamples: the distance between chunk starts, leaving overlapSeconds of overlap (at most
  // half a chunk) in whole frames, at least one frame.
  std::int64_t strideSamples(std::int64_t chunkSamples) const;

  // speechEndSamples: the end of the last frame, counted back from the end of the recording,
  // whose RMS reaches 0.0005; the sample count when the recording is silent throughout.
  std::int64_t speechEndSamples() const;

  // regularChunkStarts: 0, s, 2s, … below the sample count (0 always), with both flags off.
  // Precondition: strideSamples ≥ 1.
  std::vector<ChunkStartDecision> regularChunkStarts(std::int64_t strideSamples) const;

  // silenceAlignedChunkStarts moves each start of the stride grid to a quiet frame boundary
  // near it: with `preferLatePause`, a pause late in the previous window cuts it (and the grid
  // re-anchors there); otherwise a clear pause within ±4 s, else a quieter boundary within
  // ±0.48 s, else the grid point. With `canUseWarmupPrefix` a start may ask for a warm-up
  // prefix. The first decision is always (0, no warm-up, no cut); starts strictly increase.
  std::vector<ChunkStartDecision> silenceAlignedChunkStarts(std::int64_t chunkSamples,
                                                            std::int64_t strideSamples,
                                                            bool canUseWarmupPrefix,
                                                            bool preferLatePause) const;

  // frameEnergySums: Σx² per frame (the last may be short), read in blocks of 256 frames;
  // empty for an empty recording.
  std::vector<float> frameEnergySums() const;

  // latestPauseCut: the middle boundary of the latest run of at least three quiet frame
  // boundaries in the last 5 s of the window [previousStart, previousStart + chunkSamples),
  // at least one frame inside it at both ends; quiet is at most (max(0.18 √peak, 0.004))² of
  // mean power, peak being the loudest boundary of the window. Reads no samples.
  std::optional<std::int64_t> latestPauseCut(std::int64_t previousStart,
                                             std::int64_t chunkSamples,
                                             const std::vector<float>& frameEnergySums) const;

  // isSpeechAware: v3-family versions and tdtJa, whose plan ends at the speech end and fills
  // its final window with earlier audio.
  static bool isSpeechAware(std::optional<AsrModelVersion> modelVersion);

  // windowPlan turns start decisions into windows: warm-up and mel context per window, the
  // final window of a speech-aware version filled with earlier audio and ended at `speechEnd`,
  // and (with `preferLatePause`) a window's audio ended at the next pause cut. Decisions that
  // run out are continued on the stride. Reads no samples.
  std::vector<PlannedWindow> windowPlan(const ChunkLayout& layout,
                                        const std::vector<ChunkStartDecision>& decisions,
                                        std::int64_t speechEnd, bool speechAware,
                                        bool preferLatePause) const;

  // planWindows is the whole plan of a recording: the layout, silence-aligned starts when the
  // layout has a warm-up prefix or a v3-family version runs without mel chunk context (regular
  // starts otherwise, and without a version), the speech end of a speech-aware version, then
  // windowPlan. `preferLatePause` is set when the model has an encoder ladder. Throws read
  // errors.
  std::vector<PlannedWindow> planWindows(bool melChunkContext,
                                         std::optional<AsrModelVersion> modelVersion,
                                         bool preferLatePause) const;

  // windowFrames: decodeStart is the frame of the first decoded sample (a warm-up moves it,
  // mel context does not); end the frame of audioEnd.
  static WindowFrames windowFrames(const PlannedWindow& window);

  // ---- Merging -------------------------------------------------------------------------------

  // mergeChunks joins the token lists of two overlapping windows (global frames): it locates
  // the overlap by time, aligns equivalent tokens (the same id, or case variants when
  // `caseVariantIds` maps both to one id, starting less than overlapSeconds / 2 apart) by a
  // contiguous run at least half the left overlap long or else by a longest common
  // subsequence, and splices so that no word is assembled from both windows (splice-safe ids
  // mark where a splice may happen; none: anywhere). Without an alignment it splits at the
  // midpoint of the overlap. With `seam`, an aligned token keeps the left timing only within
  // 5 frames of the right window's decodeStart. `left` is taken by value so a fold can move its
  // accumulated list in: only the overlap's tail is rebuilt.
  TokenList mergeChunks(TokenList left, const TokenList& right,
                        const std::optional<std::unordered_set<int>>& spliceSafeTokenIds,
                        const std::optional<std::unordered_map<int, int>>& caseVariantIds,
                        const std::optional<SeamWindows>& seam) const;

  // spliceSafeTokenIds: the ids whose piece begins a word ("▁" or a space) or consists of
  // punctuation and symbols only; none for an empty vocabulary.
  static std::optional<std::unordered_set<int>> spliceSafeTokenIds(
      const std::unordered_map<int, std::string>& vocabulary);

  // caseVariantCanonicalIds maps every id of a group of pieces equal after lower-casing to the
  // group's canonical id: the smallest id whose piece is the lower-case form, else the smallest
  // id. Ids without a variant are absent; none when no group has two ids.
  static std::optional<std::unordered_map<int, int>> caseVariantCanonicalIds(
      const std::unordered_map<int, std::string>& vocabulary);

  // enforceMonotonicTimestamps raises each timestamp below its predecessor's to it.
  static TokenList enforceMonotonicTimestamps(TokenList tokens);

  // collapseSeamWordDuplicates drops one of two adjacent words that differ only in letter case,
  // start within overlapSeconds of each other, begin with a letter and do not follow a
  // sentence end; the lower-case form survives when there is one. Unchanged for an empty
  // vocabulary or fewer than two tokens.
  TokenList collapseSeamWordDuplicates(const TokenList& tokens,
                                       const std::unordered_map<int, std::string>& vocabulary) const;

  // ---- Transcription -------------------------------------------------------------------------

  // process transcribes the whole recording with `manager`'s models and settings: it plans the
  // windows, decodes them as child tasks on a pool of parallelChunkConcurrency recognisers
  // (`manager` first, the others made over the same loaded models), one window per recogniser
  // at a time, merges the window lists in window order, collapses seam-word duplicates and,
  // with seamGapRepair on, repairs token-free stretches of speech at the seams. With
  // dualDecodeArbitration on, for a v3-family model without mel chunk context, the job goes to
  // processWithDualDecodeArbitration instead. `progressHandler` gets each window's chunkEnd
  // fraction as it is dispatched (never for the last window, never 1.0); the manager's window
  // handler sees every window's text as it finishes. Throws read, model and decoder errors
  // (the remaining windows are cancelled and awaited first) and platform::CancellationError
  // when the calling task is cancelled; no partial result.
  ASRResult process(AsrManager& manager, std::chrono::steady_clock::time_point startTime,
                    const ProgressHandler& progressHandler,
                    std::optional<Language> language) const;

  // processWithDualDecodeArbitration plans three window sets (silence-aligned, silence-aligned
  // with warm-ups, regular), decodes the first windows under each, picks one plan by token
  // counts, mean confidences and agreement, decodes the rest with it one window after another on
  // the first of `workers` (`manager` when empty) and merges. `modelVersion` is not consulted.
  ASRResult processWithDualDecodeArbitration(AsrManager& manager, const WorkerPool& workers,
                                             int decoderLayers, int maxModelSamples,
                                             std::optional<AsrModelVersion> modelVersion,
                                             std::chrono::steady_clock::time_point startTime,
                                             const ProgressHandler& progressHandler,
                                             std::optional<Language> language) const;

  // A decode's tokens as a token list: none without tokens or without encoder frames; durations
  // of another count become 0. Throws ASRError::processingFailed("Token, timestamp, and
  // confidence arrays are misaligned") when ids, frames and confidences differ in count.
  static TokenList tokenList(const TdtHypothesis& hypothesis, int encoderSequenceLength);

  // Where a window of dual-decode arbitration (239,360 samples from `start`, `warmup` before
  // it) reads and decodes: a last window reaches back to hold about one chunk, and a window
  // that reaches the end reads no audio after the speech end.
  struct DualDecodeWindow {
    bool decodable = false;
    std::int64_t warmup = 0;  // after the reach-back
    std::int64_t decodeStart = 0;
    std::int64_t readEnd = 0;
    bool isLastChunk = false;
    WindowFrames frames() const;
    friend bool operator==(const DualDecodeWindow&, const DualDecodeWindow&) = default;
  };
  static DualDecodeWindow dualDecodeWindow(std::int64_t start, std::int64_t warmup,
                                           std::int64_t totalSamples, std::int64_t speechEnd);

  // What the probe windows of one plan gave: tokens and their confidences summed in order.
  struct DualDecodeTally {
    int count = 0;
    float confidenceSum = 0;
  };
  // The arbitration rule in single precision: plan 'C' for at least 15 % more tokens than A that
  // agree with A's (75 %) at a mean confidence within 0.03 of A's, else plan 'B' for 60 to 90 %
  // of A's tokens at a mean confidence more than 0.001 above A's, else 'A' (always when A found
  // nothing). `logLine` is the debug line that states the decision.
  struct DualDecodeChoice {
    char plan = 'A';
    std::string logLine;
  };
  static DualDecodeChoice chooseDualDecodePlan(const DualDecodeTally& a, const DualDecodeTally& b,
                                               const DualDecodeTally& c, int agreeingTokens);

  // ---- Seam-gap repair -----------------------------------------------------------------------

  // adaptiveSpeechRmsThreshold: 0.3 × the 75th-percentile RMS of the recording's whole frames
  // that are not digital silence, within [0.0005, 0.008]; 0.008 when every frame is silent.
  float adaptiveSpeechRmsThreshold() const;
  // speechLikeSeconds: 0.08 s for every whole frame from `from` on, ending at most at `to`,
  // whose RMS is above `threshold`.
  double speechLikeSeconds(std::int64_t from, std::int64_t to, float threshold) const;

  // repairSeamGaps finds stretches of at least minGapSeconds (1.44 s without splice-safe ids)
  // between neighbouring tokens, in front of a word start, that hold at least 0.5 s of speech,
  // re-decodes short windows around each on the pool (fresh decoder states, at most one child
  // per recogniser), and splices in the confident tokens that fall inside the gap without
  // repeating the words beside it. At most three passes and max(32, 12 per minute) probes;
  // each gap start is probed once. Returns `tokens` unchanged when nothing was filled. Throws
  // read errors and the first re-decode error (the other children cancelled and awaited).
  TokenList repairSeamGaps(TokenList tokens, const WorkerPool& pool, int decoderLayers,
                           int maxModelSamples, const std::vector<double>& ladderSeconds,
                           double minGapSeconds, float speechRmsThreshold,
                           const std::optional<std::unordered_set<int>>& spliceSafeTokenIds,
                           const Vocabulary& vocabulary, std::optional<Language> language) const;

  // comparableWord: the pieces' letters, digits, marks and spaces ("#<id>" for an id without a
  // piece), folded for case, diacritics and width.
  static std::string comparableWord(const std::vector<int>& tokenIds, const Vocabulary& vocabulary);
  // neighborWord: the word at `from` (inside `tokens`), after skipping punctuation pieces in the
  // direction of `step` (−1 or +1); without splice-safe ids the anchor token alone.
  static NeighborWord neighborWord(const TokenList& tokens, int from, int step,
                           const std::optional<std::unordered_set<int>>& spliceSafeTokenIds,
                           const Vocabulary& vocabulary);
  // spliceCandidate cuts a re-decoded window (parallel arrays; the last three at least as long
  // as the ids) down to the tokens that fill the gap [gapStartFrame, gapEndFrame): whole words,
  // the words beside the gap not repeated, one closing mark at most.
  static TokenList spliceCandidate(const std::vector<int>& windowTokens,
                                   const std::vector<int>& windowTimestamps,
                                   const std::vector<float>& windowConfidences,
                                   const std::vector<int>& windowDurations, int gapStartFrame,
                                   int gapEndFrame, const std::optional<NeighborWord>& leadWord,
                                   const NeighborWord& tailWord,
                                   const std::optional<std::unordered_set<int>>& spliceSafeTokenIds,
                                   const Vocabulary& vocabulary);
  // A non-empty piece made of punctuation (P*) and symbols (S*) only; "▁" alone is one.
  static bool isPunctuationOrSymbolPiece(const std::string& piece);
  // isConfidentSplice: the upper median of the confidences is at least 0.7.
  static bool isConfidentSplice(const TokenList& candidate);

 private:
  struct IndexedToken;
  struct BoundarySearch;
  struct TaskResult;
  struct SeamGapProbe;
  struct Placement;
  struct ProbeResult;

  // The pool of `count` recognisers over `manager`'s models, `manager` first; none for a count
  // below 1 or when the manager has no models.
  WorkerPool makeWorkerPool(AsrManager& manager, int count) const;
  // One window decoded on `worker` with a decoder state of its own.
  static TaskResult decodeWindow(const PlannedWindow& window, std::vector<float> samples,
                                 AsrManager& worker, int decoderLayers, int maxModelSamples,
                                 std::optional<Language> language, int workerIndex);
  // The tokens of one re-decoded probe: the first confident candidate of its placements.
  static TokenList redecodeProbe(const SeamGapProbe& probe, AsrManager& worker, int decoderLayers,
                                 int maxModelSamples,
                                 const std::optional<std::unordered_set<int>>& spliceSafeTokenIds,
                                 const Vocabulary& vocabulary, std::optional<Language> language);
  std::vector<Placement> placements(int j, std::int64_t s, std::int64_t e, int gapFrames,
                                    std::int64_t repairWindow) const;
  // Whole-frame RMS of the frame from `from` on.
  float frameRms(std::int64_t from, std::vector<float>& frame) const;
  // The ASRResult of a final token list, post-processed on `manager`.
  ASRResult assembledResult(AsrManager& manager, const TokenList& tokens,
                            double processingTime) const;
  bool shouldUseWarmupPrefix(std::int64_t at) const;
  float boundaryEnergyScore(std::int64_t centeredAt, std::int64_t halfWindowSamples) const;
  BoundarySearch searchBoundaries(std::int64_t targetFrame, std::int64_t radius,
                                  std::int64_t previousStart, std::int64_t latestStart,
                                  std::int64_t lastFrame) const;
  void readSamples(std::vector<float>& buffer, std::int64_t offset, std::int64_t count) const;

  TokenList mergeUsingMatches(const std::vector<std::pair<int, int>>& matches,
                              const std::vector<IndexedToken>& overlapLeft,
                              const std::vector<IndexedToken>& overlapRight, TokenList left,
                              const TokenList& right,
                              const std::optional<std::unordered_set<int>>& spliceSafeTokenIds,
                              const std::optional<SeamWindows>& seam) const;
  static TokenList midpointSplit(TokenList left, const TokenList& right, double leftEnd,
                                 double rightStart,
                                 const std::optional<std::unordered_set<int>>& spliceSafeTokenIds);
  static std::optional<int> wordInitialIndex(const TokenList& tokens, int endingAt,
                                             const std::unordered_set<int>& safeIds);
  static bool popSeamWord(TokenList& tokens, const std::unordered_set<int>& safeIds);

  std::shared_ptr<const AudioSampleSource> sampleSource_;
  std::int64_t totalSamples_;
  AppLogger logger_;
  double overlapSeconds_;
  std::int64_t melContextSamples_;
  int noMelWarmupPrefixFrames_;
};

}  // namespace sonarelle
