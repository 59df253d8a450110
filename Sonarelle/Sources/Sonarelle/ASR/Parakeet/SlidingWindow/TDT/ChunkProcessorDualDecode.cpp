// Dual-decode arbitration: the first windows of three window plans are decoded, one plan is
// chosen by token counts, mean confidences and agreement, and the recording is decoded with it
// one window after another.
#include <algorithm>
#include <cmath>
#include <limits>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"
#include "Concurrency/Task.h"
#include "Foundation/NumberFormatting.h"
#include "Shared/AudioSampleSource.h"

namespace sonarelle {

namespace {

// Decodes a few early windows under three window plans, picks one plan from the outcome and
// finishes the recording with it. Plans A and B follow silence, B with warm-up audio ahead of some
// windows, and C uses regular starts. The first window is decoded once, from plan A, and kept
// whichever plan wins; up to three more per plan feed the tallies that chooseDualDecodePlan
// compares. The winner's probe lists are reused as results, so decoding goes on from the window
// after them. The lists are then merged from left to right, sorted by time and passed to
// assembledResult.
constexpr std::int64_t kChunkSamples = 239360;  // 187 frames
constexpr std::int64_t kFrame = 1280;
constexpr std::int64_t kPlanBWarmupSamples = 8960;  // 7 frames
// Not counting the first window. At most 1 + 3 * 3 = 10 windows are decoded before the choice.
constexpr int kMostProbeWindows = 3;
constexpr double kSecondsPerFrame = 0.08;
// The arbitration's thresholds, compared in single precision.
constexpr float kLeastRatioForC = 1.15f;
constexpr float kLeastAgreementForC = 0.75f;
constexpr float kConfidenceBandForC = 0.03f;
constexpr float kLeastRatioForB = 0.6f;
constexpr float kGreatestRatioForB = 0.9f;
constexpr float kConfidenceMarginForB = 0.001f;

struct PlanWindow {
  // The window's own audio begins at start; warmup counts the samples read ahead of it.
  std::int64_t start = 0;
  std::int64_t warmup = 0;
};

std::vector<PlanWindow> planOf(const std::vector<ChunkStartDecision>& decisions, bool warmups) {
  std::vector<PlanWindow> plan;
  plan.reserve(decisions.size());
  for (const ChunkStartDecision& decision : decisions) {
    // Limited by start so that the read cannot begin before sample 0: a start of 5120 gets 5120
    // warm-up samples instead of 8960.
    const std::int64_t warmup =
        warmups && decision.useWarmupPrefix ? std::min(decision.start, kPlanBWarmupSamples) : 0;
    plan.push_back({decision.start, warmup});
  }
  return plan;
}

// Keeps the lists beside their running totals. Entry k belongs to probe window k + 1, and the
// three tallies stay equally long because each probe step adds one list to each.
struct Tally {
  ChunkProcessor::DualDecodeTally totals;
  std::vector<TokenList> lists;

  void add(TokenList list) {
    for (const TokenTuple& token : list) {
      ++totals.count;
      totals.confidenceSum += token.confidence;
    }
    lists.push_back(std::move(list));
  }
};

// An empty tally yields minus infinity, which fails the confidence tests for both B and C, so a
// plan that produced no tokens cannot win.
float meanConfidence(const ChunkProcessor::DualDecodeTally& tally) {
  return tally.count < 1 ? -std::numeric_limits<float>::infinity()
                         : tally.confidenceSum / static_cast<float>(tally.count);
}

// Without tokens in A the ratio is a neutral 1 that goes into the log line; the choice itself also
// requires A to have tokens.
float ratio(const ChunkProcessor::DualDecodeTally& x, const ChunkProcessor::DualDecodeTally& a) {
  return a.count < 1 ? 1.0f : static_cast<float>(x.count) / static_cast<float>(a.count);
}

}  // namespace

WindowFrames ChunkProcessor::DualDecodeWindow::frames() const {
  return {static_cast<int>(decodeStart / kFrame), static_cast<int>(readEnd / kFrame)};
}

// Works out what to read for a window starting at s with w warm-up samples. It is called for
// decoding, for window reports and for seams, so all three see the same bounds for the same input.
ChunkProcessor::DualDecodeWindow ChunkProcessor::dualDecodeWindow(std::int64_t s, std::int64_t w,
                                                                  std::int64_t total,
                                                                  std::int64_t speechEnd) {
  const std::int64_t L = kChunkSamples;
  // Warm-up and new audio share one chunk: 8960 warm-up samples leave 230400, or 180 frames, and
  // at least one frame is always left.
  std::int64_t span = std::max(L - w, kFrame);
  // The last window reaches back so that it still holds about one chunk of audio.
  if (s + span >= total && s > 0) {
    const std::int64_t remaining = std::min(total, speechEnd) - s;
    if (remaining > 0) {
      const std::int64_t spare = (L - remaining) / kFrame;
      if (spare > 0) {
        // With s at 230400 and both total and speechEnd at 307200, 76800 samples remain and 127
        // frames are spare. The warm-up becomes 162560, so the read starts at 67840 and again
        // spans 239360 samples. Limiting it to s, in whole frames, keeps the read start from going
        // below zero.
        w = std::max(w, std::min(spare * kFrame, s / kFrame * kFrame));
        span = std::max(L - w, kFrame);
      }
    }
  }
  const std::int64_t end = s + span;
  DualDecodeWindow window;
  window.warmup = w;
  window.readEnd = end < total ? end : std::min(total, speechEnd);
  window.decodeStart = s - w;
  // False when nothing is left to read after s, as for a last window that starts beyond the end of
  // speech; decodeOneChunk then returns an empty list.
  window.decodable = s < std::min(end, total) && s < window.readEnd;
  window.isLastChunk = end >= total;
  return window;
}

// Compares token counts and mean confidences against plan A. C is tested first, so it wins when
// both sets of conditions hold.
ChunkProcessor::DualDecodeChoice ChunkProcessor::chooseDualDecodePlan(const DualDecodeTally& a,
                                                                      const DualDecodeTally& b,
                                                                      const DualDecodeTally& c,
                                                                      int agreeingTokens) {
  const float meanA = meanConfidence(a);
  const float meanB = meanConfidence(b);
  const float meanC = meanConfidence(c);
  const float ratioB = ratio(b, a);
  const float ratioC = ratio(c, a);
  const float agreement =
      a.count < 1 ? 1.0f : static_cast<float>(agreeingTokens) / static_cast<float>(a.count);
  DualDecodeChoice choice;
  // C must find clearly more tokens without losing A's. With 100 tokens at 0.90 in A, 118 tokens
  // at 0.88 in C and 80 agreeing, the ratio is 1.18, the agreement 0.8 and the means differ by
  // 0.02, so C is chosen.
  if (a.count >= 1 && ratioC >= kLeastRatioForC && agreement >= kLeastAgreementForC &&
      meanA - kConfidenceBandForC <= meanC && meanC <= meanA + kConfidenceBandForC) {
    choice.plan = 'C';
  } else if (a.count >= 1 && kLeastRatioForB <= ratioB && ratioB <= kGreatestRatioForB &&
             meanA + kConfidenceMarginForB < meanB) {
    choice.plan = 'B';
  }
  using platform::NumberFormatting::description;
  choice.logLine = "[dual-decode probe] A=(n=" + std::to_string(a.count) + ", conf=" +
                   description(meanA) + ") B=(n=" + std::to_string(b.count) + ", conf=" +
                   description(meanB) + ") C=(n=" + std::to_string(c.count) + ", conf=" +
                   description(meanC) + ") B/A=" + description(ratioB) + " C/A=" +
                   description(ratioC) + " C-agree=" + description(agreement) + " -> " +
                   choice.plan;
  return choice;
}

ASRResult ChunkProcessor::processWithDualDecodeArbitration(
    AsrManager& manager, const WorkerPool& workers, int decoderLayers, int maxModelSamples,
    std::optional<AsrModelVersion>, std::chrono::steady_clock::time_point startTime,
    const ProgressHandler& progressHandler, std::optional<Language> language) const {
  const std::int64_t total = totalSamples_;
  const std::int64_t stride = strideSamples(kChunkSamples);
  const std::int64_t speechEnd = speechEndSamples();
  const std::vector<PlanWindow> planA =
      planOf(silenceAlignedChunkStarts(kChunkSamples, stride, false, false), false);
  const std::vector<PlanWindow> planB =
      planOf(silenceAlignedChunkStarts(kChunkSamples, stride, true, false), true);
  const std::vector<PlanWindow> planC = planOf(regularChunkStarts(stride), false);
  // A single manager does all the decoding here, so windows run one after another whatever the
  // size of the pool.
  AsrManager& decoder = workers.empty() ? manager : *workers.front();

  const auto decodeOneChunk = [&](const PlanWindow& window) -> TokenList {
    const DualDecodeWindow g = dualDecodeWindow(window.start, window.warmup, total, speechEnd);
    if (!g.decodable) return {};
    const std::int64_t length = g.readEnd - g.decodeStart;
    std::vector<float> samples(static_cast<std::size_t>(length), 0.0f);
    sampleSource_->copySamples(samples.data(), g.decodeStart, length);
    TdtDecoderState state = TdtDecoderState::make(decoderLayers);
    if (length < maxModelSamples) samples.resize(static_cast<std::size_t>(maxModelSamples), 0.0f);
    const bool warm = g.warmup > 0;
    const AsrManager::InferenceResult inference = decoder.executeMLInferenceWithTimings(
        samples, static_cast<int>(length), static_cast<int>((length + kFrame - 1) / kFrame), state,
        0, g.isLastChunk, static_cast<int>(g.decodeStart / kFrame), language,
        warm ? std::optional<int>(static_cast<int>(window.start / kFrame)) : std::nullopt,
        warm ? std::optional<int>(0) : std::nullopt);
    return tokenList(inference.hypothesis, inference.encoderSequenceLength);
  };
  const double windowsOfA = static_cast<double>(planA.size());
  // Measured against plan A even after another plan is chosen, because the first report comes
  // before the choice. If A has 10 windows and C has 12, the eleventh would give 1.1 and is held
  // at 1.
  const auto reportProgress = [&](std::size_t through) {
    if (progressHandler) progressHandler(std::min(static_cast<double>(through + 1) / windowsOfA, 1.0));
  };

  std::vector<TokenList> results;
  const std::vector<PlanWindow>* chosen = &planA;
  if (!planA.empty()) {
    // Kept out of the tallies, since all plans share this result and it could not tell them apart.
    results.push_back(decodeOneChunk(planA.front()));
    reportProgress(0);

    // Plan A is not empty here, so the subtraction cannot wrap. With a single window n is 0, the
    // tallies stay empty and neither B nor C can be chosen.
    const std::size_t n = std::min<std::size_t>(planA.size() - 1, kMostProbeWindows);
    Tally a, b, c;
    for (std::size_t i = 1; i <= n; ++i) {
      platform::Task::checkCancellation();
      const PlanWindow& windowA = planA[i];
      TokenList listA = decodeOneChunk(windowA);
      // Plan A's tokens are reused when B has the same start without warm-up, which would repeat
      // the decode, or when B has no window at this index.
      if (i < planB.size() && !(planB[i].start == windowA.start && planB[i].warmup == 0)) {
        b.add(decodeOneChunk(planB[i]));
      } else {
        b.add(listA);
      }
      if (i < planC.size() && planC[i].start != windowA.start) {
        c.add(decodeOneChunk(planC[i]));
      } else {
        c.add(listA);
      }
      // Added last because the list is moved, and B and C may both have needed a copy of it.
      a.add(std::move(listA));
    }

    // Half the overlap in whole frames: an overlap of 2 seconds is 25 frames and allows a
    // difference of 12.
    const int tolerance = static_cast<int>(std::floor(overlapSeconds_ / kSecondsPerFrame)) / 2;
    int agreeing = 0;
    for (std::size_t w = 0; w < a.lists.size(); ++w) {
      for (const TokenTuple& token : a.lists[w]) {
        // Each token of A counts at most once, so the agreement cannot exceed 1. The search stays
        // within the C window of the same index.
        const bool found =
            std::any_of(c.lists[w].begin(), c.lists[w].end(), [&](const TokenTuple& other) {
              return other.token == token.token &&
                     std::abs(other.timestamp - token.timestamp) <= tolerance;
            });
        if (found) ++agreeing;
      }
    }
    const DualDecodeChoice choice = chooseDualDecodePlan(a.totals, b.totals, c.totals, agreeing);
    logger_.debug(choice.logLine);
    // The plan and its tally have to change together, as results takes the probe lists from one
    // and the later windows from the other.
    const Tally* chosenTally = &a;
    if (choice.plan == 'C') {
      chosen = &planC;
      chosenTally = &c;
    } else if (choice.plan == 'B') {
      chosen = &planB;
      chosenTally = &b;
    }

    for (const TokenList& list : chosenTally->lists) results.push_back(list);
    // A chosen plan can be shorter than the probe, in which case the extra results came from plan
    // A and still count as windows.
    const int runWindows = static_cast<int>(std::max(n + 1, chosen->size()));
    const auto reportWindow = [&](std::size_t i) {
      const AsrManager::WindowHandler handler = manager.windowHandler();
      if (!handler) return;
      // Rebuilds the bounds the window was decoded with: no warm-up for the first, which came from
      // plan A, and plan A's window where the chosen plan has none.
      const DualDecodeWindow g =
          i < chosen->size()
              ? dualDecodeWindow((*chosen)[i].start, i == 0 ? 0 : (*chosen)[i].warmup, total,
                                 speechEnd)
              : dualDecodeWindow(planA[std::min(i, planA.size() - 1)].start, 0, total, speechEnd);
      const WindowFrames frames = g.frames();
      std::vector<int> ids;
      for (const TokenTuple& token : results[i]) ids.push_back(token.token);
      handler({.index = static_cast<int>(i),
               .windowCount = runWindows,
               .startSeconds = frames.decodeStart * kSecondsPerFrame,
               .endSeconds = frames.end * kSecondsPerFrame,
               .text = manager.convertTokensToText(ids)});
    };
    if (n > 0) reportProgress(n);
    // The probe windows are reported only now, because their text depends on which plan was
    // chosen.
    for (std::size_t i = 0; i <= n; ++i) reportWindow(i);
    for (std::size_t k = n + 1; k < chosen->size(); ++k) {
      platform::Task::checkCancellation();
      results.push_back(decodeOneChunk((*chosen)[k]));
      reportProgress(k);
      reportWindow(k);
    }
  }

  // Looks at the timestamp alone; the stable sort then keeps tokens of the same frame in their
  // merged order.
  const auto byTimestamp = [](const TokenTuple& x, const TokenTuple& y) {
    return x.timestamp < y.timestamp;
  };
  TokenList merged;
  if (results.size() == 1) {
    merged = std::move(results.front());
    std::stable_sort(merged.begin(), merged.end(), byTimestamp);
  } else if (results.size() > 1) {
    const Vocabulary vocabulary = manager.vocabulary();
    const std::optional<std::unordered_set<int>> spliceSafe = spliceSafeTokenIds(vocabulary);
    const std::optional<std::unordered_map<int, int>> caseVariants =
        caseVariantCanonicalIds(vocabulary);
    const bool realign = manager.config().seamTimingRealignment();
    const auto chosenWindow = [&](std::size_t i) -> std::optional<WindowFrames> {
      // Past the end of the chosen plan there are no frames to give, so that seam is merged
      // without realignment and keeps the left timings.
      if (i >= chosen->size()) return std::nullopt;
      const std::int64_t warmup = i == 0 ? 0 : (*chosen)[i].warmup;
      return dualDecodeWindow((*chosen)[i].start, warmup, total, speechEnd).frames();
    };
    merged = std::move(results.front());
    for (std::size_t i = 0; i + 1 < results.size(); ++i) {
      std::optional<SeamWindows> seam;
      const std::optional<WindowFrames> left = chosenWindow(i);
      const std::optional<WindowFrames> right = chosenWindow(i + 1);
      if (realign && left && right) seam = SeamWindows{*left, *right};
      merged = mergeChunks(std::move(merged), results[i + 1], spliceSafe, caseVariants, seam);
    }
    // Tokens are moved into time order here, not given new timestamps, and this happens before
    // repeated seam words are collapsed.
    std::stable_sort(merged.begin(), merged.end(), byTimestamp);
    merged = collapseSeamWordDuplicates(merged, vocabulary);
  }
  const double processingTime =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
  return assembledResult(manager, merged, processingTime);
}

}  // namespace sonarelle
