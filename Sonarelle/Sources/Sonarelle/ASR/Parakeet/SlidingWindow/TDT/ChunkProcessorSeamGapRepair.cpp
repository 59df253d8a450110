// Seam-gap repair: token-free stretches of speech between merged tokens are re-decoded in short
// windows with fresh decoder states on the worker pool, and the confident tokens found inside
// the gap are spliced in.
#include <algorithm>
#include <cmath>
#include <deque>
#include <set>
#include <utility>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "Concurrency/ThrowingTaskGroup.h"
#include "Foundation/NumberFormatting.h"
#include "Shared/AudioSampleSource.h"

namespace sonarelle {

namespace {

// Finds stretches of audible speech that produced no tokens and tries to fill them by decoding
// them again. repairSeamGaps works in up to three passes: it gathers probes from the sorted token
// list, spreads them over the workers through redecodeProbe, and merges what they return before
// the next pass looks for gaps again. The token list, the set of tried gap starts and the probe
// count are changed only between or outside the worker tasks, which read the finished probes.
constexpr std::int64_t kFrame = 1280;
constexpr std::int64_t kSampleRate = 16000;
constexpr double kSecondsPerFrame = 0.08;
constexpr float kSilentThreshold = 0.008f;
constexpr float kThresholdFloor = 0.0005f;
constexpr float kThresholdScale = 0.3f;
constexpr int kGapFramesWithoutWords = 18;  // 1.44 s
constexpr double kRequiredSpeechSeconds = 0.5;
constexpr std::int64_t kPlacementPadding = 12800;  // 0.8 s each side
constexpr int kMelHop = 160;
constexpr int kPasses = 3;
constexpr int kMinimumProbeBudget = 32;
constexpr double kProbesPerMinute = 12;

}  // namespace

// One window of audio a probe decodes.
struct ChunkProcessor::Placement {
  std::int64_t start = 0;  // a multiple of 1,280
  std::vector<float> audio;
  bool isLastChunk = false;
};

// A token-free stretch of speech and the windows that re-decode it.
struct ChunkProcessor::SeamGapProbe {
  int gapStartFrame = 0;
  int gapEndFrame = 0;
  std::optional<NeighborWord> leadWord;  // none before the first token
  NeighborWord tailWord;
  std::vector<Placement> placements;
};

struct ChunkProcessor::ProbeResult {
  int probeIndex = 0;
  int workerIndex = 0;
  TokenList tokens;
};

// Sets the speech level from the recording itself: 0.3 times the level three quarters of the way
// up the sorted frame levels, held between 0.0005 and 0.008. A level of 0.02 gives 0.006, while
// 0.05 would give 0.015 and is capped at 0.008.
float ChunkProcessor::adaptiveSpeechRmsThreshold() const {
  std::vector<float> energies = frameEnergySums();
  // The last entry of a recording that doesn't end on a frame sums fewer samples, and dividing it
  // by a full frame would make it look too quiet.
  if (totalSamples_ % kFrame != 0 && !energies.empty()) energies.pop_back();
  std::vector<float> levels;
  levels.reserve(energies.size());
  for (float energy : energies) {
    // Frames of pure zeros are left out, so long digital silence doesn't drag the level down.
    if (energy > 0) levels.push_back(std::sqrt(energy / static_cast<float>(kFrame)));
  }
  if (levels.empty()) return kSilentThreshold;
  std::sort(levels.begin(), levels.end());
  const std::size_t n = levels.size();
  const std::size_t at =
      std::min(n - 1, static_cast<std::size_t>(static_cast<double>(n) * 0.75));
  return std::min(std::max(kThresholdScale * levels[at], kThresholdFloor), kSilentThreshold);
}

// The frame buffer is supplied by the caller to save an allocation per frame and must hold exactly
// kFrame samples, because the sum runs over all of it.
float ChunkProcessor::frameRms(std::int64_t from, std::vector<float>& frame) const {
  std::fill(frame.begin(), frame.end(), 0.0f);
  sampleSource_->copySamples(frame.data(), from, kFrame);
  float sum = 0;
  for (float x : frame) sum += x * x;
  return std::sqrt(sum / static_cast<float>(kFrame));
}

// Counts whole frames strictly above the threshold; a remainder shorter than a frame is ignored.
// The caller's minimum of 0.5 s therefore takes seven frames, since six make only 0.48 s.
double ChunkProcessor::speechLikeSeconds(std::int64_t from, std::int64_t to, float threshold) const {
  std::vector<float> frame(static_cast<std::size_t>(kFrame));
  int count = 0;
  for (std::int64_t start = from; start + kFrame <= to; start += kFrame) {
    if (frameRms(start, frame) > threshold) ++count;
  }
  return count * kSecondsPerFrame;
}

// Lists the windows in the order they will be tried, and redecodeProbe stops at the first that
// gives a confident result, so the order decides which one wins. j is the token before the gap, or
// negative for the gap before the first token.
std::vector<ChunkProcessor::Placement> ChunkProcessor::placements(int j, std::int64_t s,
                                                                  std::int64_t e, int gapFrames,
                                                                  std::int64_t repairWindow) const {
  const std::int64_t total = totalSamples_;
  const std::int64_t W = repairWindow;
  const auto read = [&](std::int64_t start, std::int64_t end) {
    std::vector<float> audio(static_cast<std::size_t>(end - start), 0.0f);
    sampleSource_->copySamples(audio.data(), start, end - start);
    return audio;
  };
  std::vector<Placement> result;
  // Before the first token there is no earlier speech to include, so a single window from the
  // start of the recording is enough.
  if (j < 0) {
    const std::int64_t end = std::min(e, W);
    result.push_back({0, read(0, end), end >= total});
    return result;
  }
  struct Request {
    std::int64_t start, length;
  };
  std::vector<Request> requests;
  // A long gap is tried first with a full window from its start, then with one centred on it. The
  // tight window with 0.8 s on each side comes last, and is the only one for a short gap.
  if (gapFrames >= kGapFramesWithoutWords) {
    requests.push_back({s, W});
    requests.push_back({(s + e) / 2 - W / 2, W});
  }
  requests.push_back({s - kPlacementPadding, (e - s) + 2 * kPlacementPadding});
  for (const Request& request : requests) {
    const std::int64_t length = std::min(request.length, W);
    // Near the end the window is moved back so that it keeps its length. Rounding down then puts
    // it on the frame grid: a gap from 128000 to 153600 with W at 239360 has its centred start at
    // 21120, which becomes 20480.
    std::int64_t start = std::min(request.start, total - length);
    start = std::max<std::int64_t>(start, 0) / kFrame * kFrame;
    const std::int64_t end = std::min(total, start + length);
    if (end > start) result.push_back({start, read(start, end), start + length >= total});
  }
  return result;
}

TokenList ChunkProcessor::redecodeProbe(
    const SeamGapProbe& probe, AsrManager& worker, int decoderLayers, int maxModelSamples,
    const std::optional<std::unordered_set<int>>& spliceSafeTokenIds, const Vocabulary& vocabulary,
    std::optional<Language> language) {
  for (const Placement& placement : probe.placements) {
    // Each attempt gets a new decoder state, so a rejected window can't influence the next.
    TdtDecoderState state = TdtDecoderState::make(decoderLayers);
    if (placement.audio.empty()) continue;
    std::vector<float> padded = placement.audio;
    // The model input is filled with zeros up to its full size, while the true sample count is
    // passed separately as length.
    if (static_cast<int>(padded.size()) < maxModelSamples) {
      padded.resize(static_cast<std::size_t>(maxModelSamples), 0.0f);
    }
    const int length = static_cast<int>(placement.audio.size());
    const int frames = static_cast<int>((length + kFrame - 1) / kFrame);
    // The window's start frame enters here and nowhere else. The timestamps that come back go to
    // spliceCandidate unshifted, next to gap limits counted from the start of the recording.
    const AsrManager::InferenceResult inference = worker.executeMLInferenceWithTimings(
        padded, length, frames, state, 0, placement.isLastChunk,
        static_cast<int>(placement.start / kFrame), language, std::nullopt, std::nullopt);
    const TdtHypothesis& hypothesis = inference.hypothesis;
    const std::size_t count =
        inference.encoderSequenceLength == 0 ? 0 : hypothesis.ySequence.size();
    // The lists are read in parallel by index, so unequal lengths discard this window and move on
    // to the next. Durations are optional and become zeros if their count differs.
    if (count > 0 && (hypothesis.timestamps.size() != count ||
                      hypothesis.tokenConfidences.size() != count)) {
      continue;
    }
    std::vector<int> ids, timestamps, durations;
    std::vector<float> confidences;
    if (count > 0) {
      ids = hypothesis.ySequence;
      timestamps = hypothesis.timestamps;
      confidences = hypothesis.tokenConfidences;
      durations = hypothesis.tokenDurations.size() == count ? hypothesis.tokenDurations
                                                            : std::vector<int>(count, 0);
    }
    TokenList candidate =
        spliceCandidate(ids, timestamps, confidences, durations, probe.gapStartFrame,
                        probe.gapEndFrame, probe.leadWord, probe.tailWord, spliceSafeTokenIds,
                        vocabulary);
    if (!candidate.empty() && isConfidentSplice(candidate)) return candidate;
  }
  return {};
}

// Expects tokens sorted by timestamp, since each gap is measured between neighbours. Audio after
// the last token is not examined, and an empty list comes back unchanged.
TokenList ChunkProcessor::repairSeamGaps(
    TokenList tokens, const WorkerPool& pool, int decoderLayers, int maxModelSamples,
    const std::vector<double>& ladderSeconds, double minGapSeconds, float speechRmsThreshold,
    const std::optional<std::unordered_set<int>>& spliceSafeTokenIds, const Vocabulary& vocabulary,
    std::optional<Language> language) const {
  if (pool.empty()) return tokens;
  const int minimumGap = std::max(2, static_cast<int>(minGapSeconds / kSecondsPerFrame));
  // Without a set of splice-safe tokens the minimum gap rises to 18 frames, so short gaps are
  // probed only where the set is available.
  const int requiredGap =
      spliceSafeTokenIds ? minimumGap : std::max(minimumGap, kGapFramesWithoutWords);
  std::int64_t limit = maxModelSamples;
  if (!ladderSeconds.empty()) {
    limit = std::min<std::int64_t>(
        maxModelSamples, static_cast<std::int64_t>(ladderSeconds.front() * kSampleRate));
  }
  // One hop is taken off before rounding to frames. A first ladder step of 5 s gives 80000
  // samples, then 62 whole frames, 79360 samples.
  const std::int64_t repairWindow = std::max((limit - kMelHop) / kFrame * kFrame, kFrame);
  const std::optional<AsrModels> models = pool.front()->asrModels();
  const int startIndex = models && models->version.isV3Family() ? -1 : 0;
  // The budget covers all passes together. Ten minutes of audio allow 120 probes, and short
  // recordings still get 32.
  const int budget = std::max(
      kMinimumProbeBudget,
      static_cast<int>(static_cast<double>(totalSamples_) / kSampleRate / 60 * kProbesPerMinute));

  std::set<int> probedStarts;
  int probesMade = 0;
  for (int pass = 0; pass < kPasses; ++pass) {
    std::vector<SeamGapProbe> probes;
    const int count = static_cast<int>(tokens.size());
    for (int j = startIndex; j <= count - 2 && probesMade < budget; ++j) {
      const TokenTuple& next = tokens[static_cast<std::size_t>(j + 1)];
      if (spliceSafeTokenIds) {
        if (spliceSafeTokenIds->empty() || !spliceSafeTokenIds->contains(next.token)) continue;
        const auto piece = vocabulary.find(next.token);
        if (piece != vocabulary.end() && isPunctuationOrSymbolPiece(piece->second)) continue;
      }
      // A duration of zero counts as one frame, so a token's own frame never becomes part of the
      // gap after it.
      const int gapStart =
          j >= 0 ? tokens[static_cast<std::size_t>(j)].timestamp +
                       std::max(1, tokens[static_cast<std::size_t>(j)].duration)
                 : 0;
      const int gapEnd = next.timestamp;
      const int gapFrames = gapEnd - gapStart;
      // A gap start is probed once across all passes. If a token at frame 115 lasting 2 frames is
      // added to a gap from 100 to 140, the next pass may try 117 to 140, but not 100 to 115
      // again.
      if (gapFrames < requiredGap || probedStarts.contains(gapStart)) continue;
      const std::int64_t s = std::int64_t{gapStart} * kFrame;
      const std::int64_t e = std::min(totalSamples_, std::int64_t{gapEnd} * kFrame);
      if (!(s < e) || speechLikeSeconds(s, e, speechRmsThreshold) < kRequiredSpeechSeconds) {
        continue;
      }
      // Recorded only after the speech test, so quiet gaps cost nothing from the budget.
      probedStarts.insert(gapStart);
      ++probesMade;
      SeamGapProbe probe{.gapStartFrame = gapStart,
                         .gapEndFrame = gapEnd,
                         .leadWord = std::nullopt,
                         .tailWord = neighborWord(tokens, j + 1, +1, spliceSafeTokenIds, vocabulary),
                         .placements = placements(j, s, e, gapFrames, repairWindow)};
      if (j >= 0) probe.leadWord = neighborWord(tokens, j, -1, spliceSafeTokenIds, vocabulary);
      probes.push_back(std::move(probe));
    }
    if (probes.empty()) return tokens;

    std::vector<TokenList> results(probes.size());
    // Results come back through a pointer, as in the driver.
    using Child = std::unique_ptr<ProbeResult>;
    platform::withThrowingTaskGroup<Child>(
        [&](platform::ThrowingTaskGroup<Child>& group) {
          // Each worker holds one probe at a time. Its index returns to the queue only when its
          // result has been collected, so the number of running tasks never exceeds the pool size.
          std::deque<int> freeWorkers;
          for (int i = 0; i < static_cast<int>(pool.size()); ++i) freeWorkers.push_back(i);
          const auto awaitOne = [&] {
            ProbeResult result = std::move(**group.next());
            results[static_cast<std::size_t>(result.probeIndex)] = std::move(result.tokens);
            freeWorkers.push_back(result.workerIndex);
          };
          for (int p = 0; p < static_cast<int>(probes.size()); ++p) {
            if (freeWorkers.empty()) awaitOne();
            const int workerIndex = freeWorkers.front();
            freeWorkers.pop_front();
            // The loop's own variables are captured by value because they change while the task
            // runs. The rest can be captured by reference, since the loop after it waits for every
            // task before those objects go away.
            group.addTask([&, p, workerIndex, worker = pool[static_cast<std::size_t>(workerIndex)]] {
              return std::make_unique<ProbeResult>(ProbeResult{
                  p, workerIndex,
                  redecodeProbe(probes[static_cast<std::size_t>(p)], *worker, decoderLayers,
                                maxModelSamples, spliceSafeTokenIds, vocabulary, language)});
            });
          }
          while (!group.isEmpty()) awaitOne();
        });

    TokenList collected;
    // Results are stored by probe index, so the merge follows gap order whichever worker finished
    // first.
    for (std::size_t p = 0; p < probes.size(); ++p) {
      if (results[p].empty()) continue;
      using platform::NumberFormatting::formatFixed;
      logger_.info("Seam-gap repair: recovered " + std::to_string(results[p].size()) +
                   " tokens in " + formatFixed(probes[p].gapStartFrame * kSecondsPerFrame, 2) +
                   "s\u2013" + formatFixed(probes[p].gapEndFrame * kSecondsPerFrame, 2) + "s gap");
      collected.insert(collected.end(), results[p].begin(), results[p].end());
    }
    // With nothing added the gaps are unchanged and those just probed are barred, so a further
    // pass would not help.
    if (collected.empty()) return tokens;
    tokens.insert(tokens.end(), collected.begin(), collected.end());
    // The next pass measures gaps between neighbours and needs time order again. The stable sort
    // puts existing tokens before recovered ones at the same timestamp and keeps each group's own
    // order.
    std::stable_sort(tokens.begin(), tokens.end(), [](const TokenTuple& a, const TokenTuple& b) {
      return a.timestamp < b.timestamp;
    });
  }
  return tokens;
}

}  // namespace sonarelle
