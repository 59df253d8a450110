// The window plan of a long recording: layout, start decisions on the stride grid or at quiet
// boundaries near it, the speech end, and the planned windows with their frames.
#include "ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.h"

#include <algorithm>
#include <cmath>

#include "Foundation/Precondition.h"
#include "Shared/AudioSampleSource.h"

namespace sonarelle {

namespace {

// Plans which stretch of a long recording each model window covers. planWindows first fixes window
// and stride lengths in whole frames, then takes window starts either from the plain stride grid
// or from a search for quiet boundaries, and last passes them with the speech end to windowPlan.
// That walks the starts in order and sets how much earlier audio, new audio and context each
// window gets. The searches keep their state in locals and read the recording through
// sampleSource_ and totalSamples_. Positions stay in samples until windowFrames turns them into
// frame numbers.
constexpr std::int64_t kFrame = 1280;             // samples per encoder frame
constexpr std::int64_t kMaxModelSamples = 240000;  // one model window
constexpr std::int64_t kMelHop = 160;
constexpr std::int64_t kSampleRate = 16000;

// Frame energies are read this many frames at a time.
constexpr std::int64_t kEnergyBlockFrames = 256;
// A frame at or above this RMS ends the speech.
constexpr float kSpeechEndRms = 0.0005f;
// The warm-up test: 20 ms blocks over the 0.2 s after a start, speech at this RMS.
constexpr std::int64_t kWarmupBlockSamples = 320;
constexpr std::int64_t kWarmupSpanSamples = 3200;
constexpr float kWarmupSpeechRms = 0.003f;
// A pause cut lies in the last 5 s of the previous window.
constexpr std::int64_t kPauseSearchSamples = 80000;
constexpr int kPauseRunLength = 3;
constexpr float kPauseRelativeLevel = 0.18f;
constexpr float kPauseAbsoluteLevel = 0.004f;
// A start lies at least six frames before the end of the window before it.
constexpr std::int64_t kStartTailMargin = 6 * kFrame;
// Boundary searches: ±4 s for a clear pause, ±0.48 s for a quieter point.
constexpr std::int64_t kWideSearchFrames = 50;
constexpr std::int64_t kNarrowSearchFrames = 6;
constexpr float kClearPauseRatio = 0.05f;
constexpr float kQuieterPointRatio = 0.35f;
constexpr float kLoudReachRatio = 0.8f;

// Whole frames of `samples`, rounded down.
std::int64_t wholeFrames(std::int64_t samples) { return (samples / kFrame) * kFrame; }

// Σx² in 16 interleaved partial sums, so the additions overlap rather than wait on one
// another: one running sum would make the planner several times slower than reading the audio.
float sumOfSquares(const float* x, std::size_t n) {
  constexpr std::size_t kLanes = 16;
  float lanes[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t l = 0; l < kLanes; ++l) lanes[l] += x[i + l] * x[i + l];
  }
  float rest = 0;
  for (; i < n; ++i) rest += x[i] * x[i];
  // Folds the upper half of the lanes onto the lower half, 16 to 8 to 4 to 2 to 1, until lanes[0]
  // holds the whole sum. Float addition depends on grouping, so another lane count can change a
  // score in its last bits.
  for (std::size_t width = kLanes / 2; width > 0; width /= 2) {
    for (std::size_t l = 0; l < width; ++l) lanes[l] += lanes[l + width];
  }
  return lanes[0] + rest;
}

// √(Σx² / n), 0 for no samples.
float rms(const float* x, std::size_t n) {
  return n == 0 ? 0.0f : std::sqrt(sumOfSquares(x, n) / static_cast<float>(n));
}

}  // namespace

// The boundaries one search scored: the quietest (the earliest on ties) and the median score.
struct ChunkProcessor::BoundarySearch {
  // While this is false the other fields keep their zeros, and a zero median with a zero best
  // score would pass bestWithin, so callers test found first.
  bool found = false;  // some boundary was eligible
  std::int64_t best = 0;
  float bestScore = 0;
  float median = 0;

  // Whether the quietest boundary lies at most `ratio` of the median (at 0 for a silent median).
  bool bestWithin(float ratio) const {
    // Scores are mean squares and never negative, so with a silent median the test asks for a
    // silent best boundary and the ratio plays no part.
    return median <= 0 ? bestScore <= 0 : bestScore <= ratio * median;
  }
};

// Zeroing first means that samples the source doesn't fill read as silence rather than as
// leftovers, since callers reuse one buffer across reads. The buffer must already hold at least
// count samples, because fill_n doesn't grow it.
void ChunkProcessor::readSamples(std::vector<float>& buffer, std::int64_t offset,
                                 std::int64_t count) const {
  std::fill_n(buffer.begin(), count, 0.0f);
  sampleSource_->copySamples(buffer.data(), offset, count);
}

ChunkProcessor::ChunkLayout ChunkProcessor::chunkLayout(
    bool melChunkContext, std::optional<AsrModelVersion> modelVersion) const {
  const std::int64_t mel = melChunkContext ? melContextSamples_ : 0;
  // One hop and the mel context are taken out before rounding to frames. Without context that
  // gives 240000 - 160 = 239840, or 187 whole frames, 239360 samples. The inner max keeps one
  // frame even if the context would use up the window.
  const std::int64_t chunk = wholeFrames(std::max(kMaxModelSamples - kMelHop - mel, kFrame));
  const bool v3WithoutContext = !melChunkContext && modelVersion && modelVersion->isV3Family();
  return {.chunkSamples = chunk,
          .strideSamples = strideSamples(chunk),
          .melContextSamples = mel,
          .warmupPrefixSamples =
              v3WithoutContext ? std::int64_t{noMelWarmupPrefixFrames_} * kFrame : 0};
}

// Overlap is capped at half a window, so the stride can't fall below about half of it, and one
// frame is the floor, so the planning loops always advance. With 239360 samples and a nominal
// overlap of 2 s, the overlap is 32000 and the stride 207360, which is 162 frames.
std::int64_t ChunkProcessor::strideSamples(std::int64_t chunkSamples) const {
  const auto nominal = static_cast<std::int64_t>(overlapSeconds_ * kSampleRate);
  const std::int64_t overlap = wholeFrames(std::min(chunkSamples / 2, nominal));
  return wholeFrames(std::max(chunkSamples - overlap, kFrame));
}

// Steps back from the end one frame at a time until a frame is loud enough, then returns that
// frame's end, so up to a frame of silence can stay attached. The steps are measured from the last
// sample and need not match the encoder's frame grid.
std::int64_t ChunkProcessor::speechEndSamples() const {
  if (totalSamples_ < 1) return totalSamples_;
  std::vector<float> frame(kFrame);
  std::int64_t end = totalSamples_;
  while (true) {
    const std::int64_t start = std::max<std::int64_t>(end - kFrame, 0);
    const std::int64_t count = end - start;
    readSamples(frame, start, count);
    if (rms(frame.data(), static_cast<std::size_t>(count)) >= kSpeechEndRms) {
      return end;
    }
    // The first samples have now been tested too. A recording with no loud frame counts as speech
    // throughout, so its plan isn't cut down to nothing.
    if (end <= kFrame) return totalSamples_;
    end = start;
  }
}

std::vector<ChunkStartDecision> ChunkProcessor::regularChunkStarts(
    std::int64_t strideSamples) const {
  // A stride of zero or less would keep the loop below from ever reaching the end.
  platform::precondition(strideSamples >= 1, "a chunk stride is at least one sample");
  std::vector<ChunkStartDecision> decisions{{0, false, false}};
  for (std::int64_t start = strideSamples; start < totalSamples_; start += strideSamples) {
    decisions.push_back({start, false, false});
  }
  return decisions;
}

// Entry k holds the sum of squares of frame k, not its mean. The frame count rounds up, so 3000
// samples give three entries and the last covers only 440 samples; a caller that divides by a full
// frame has to allow for that.
std::vector<float> ChunkProcessor::frameEnergySums() const {
  if (totalSamples_ <= 0) return {};
  const std::int64_t frames = (totalSamples_ + kFrame - 1) / kFrame;
  std::vector<float> energies(static_cast<std::size_t>(frames));
  // Zeroed once: every block lies inside the recording, and a source copies such a range
  // whole, so no later block sees what an earlier one left.
  std::vector<float> block(kEnergyBlockFrames * kFrame);
  for (std::int64_t first = 0; first < frames; first += kEnergyBlockFrames) {
    const std::int64_t offset = first * kFrame;
    const std::int64_t count = std::min(kEnergyBlockFrames * kFrame, totalSamples_ - offset);
    sampleSource_->copySamples(block.data(), offset, count);
    for (std::int64_t k = 0; k * kFrame < count; ++k) {
      const std::int64_t n = std::min(kFrame, count - k * kFrame);
      energies[static_cast<std::size_t>(first + k)] =
          sumOfSquares(block.data() + k * kFrame, static_cast<std::size_t>(n));
    }
  }
  return energies;
}

// Mean power around a point, with the span clipped to the recording and divided by the samples
// really read, so points near either end compare fairly with those in the middle. An empty span
// scores 0, the same as silence.
float ChunkProcessor::boundaryEnergyScore(std::int64_t centeredAt,
                                          std::int64_t halfWindowSamples) const {
  const std::int64_t first = std::max<std::int64_t>(centeredAt - halfWindowSamples, 0);
  const std::int64_t end = std::min(centeredAt + halfWindowSamples, totalSamples_);
  if (end <= first) return 0;
  std::vector<float> samples(static_cast<std::size_t>(end - first));
  readSamples(samples, first, end - first);
  return sumOfSquares(samples.data(), samples.size()) / static_cast<float>(samples.size());
}

// Tells whether speech begins within 0.2 s of a start. One loud block is enough for true, and ten
// quiet blocks give false.
bool ChunkProcessor::shouldUseWarmupPrefix(std::int64_t at) const {
  std::vector<float> block(kWarmupBlockSamples);
  std::int64_t offset = 0;
  while (true) {
    const std::int64_t position = at + offset;
    // A start with less than 0.2 s of quiet audio left before the end also gets the warm-up.
    if (position >= totalSamples_) return true;
    const std::int64_t count = std::min(kWarmupBlockSamples, totalSamples_ - position);
    readSamples(block, position, count);
    if (rms(block.data(), static_cast<std::size_t>(count)) >= kWarmupSpeechRms) {
      return true;
    }
    offset += count;
    if (offset >= kWarmupSpanSamples) return false;
  }
}

// Finds the cut in three steps: score the boundaries of the previous window, derive a quiet level
// from the loudest of them, then take the middle of the latest run below that level. previousStart
// has to be a multiple of kFrame, since boundaries are indexed by frame.
std::optional<std::int64_t> ChunkProcessor::latestPauseCut(
    std::int64_t previousStart, std::int64_t chunkSamples,
    const std::vector<float>& frameEnergySums) const {
  const std::int64_t windowEnd = std::min(totalSamples_, previousStart + chunkSamples);
  // Measured from the full window length, not from the clipped windowEnd. When the recording ends
  // well before a full window would, the search start lies past the end and the method returns
  // nothing.
  const std::int64_t searchFrom =
      std::max(previousStart + kFrame, previousStart + chunkSamples - kPauseSearchSamples);
  if (searchFrom >= windowEnd - kFrame) return std::nullopt;

  // Mean power of the two frames around each boundary k inside the window.
  struct Candidate {
    std::int64_t start;
    float energy;
  };
  std::vector<Candidate> kept;
  float peak = 0;
  bool any = false;
  const auto frames = static_cast<std::int64_t>(frameEnergySums.size());
  // Starting one frame after previousStart keeps at - 1 in range. The upper bound leaves a whole
  // frame after the boundary, so dividing by two full frames is exact even beside a short final
  // frame.
  for (std::int64_t k = (previousStart + kFrame) / kFrame;
       k * kFrame <= windowEnd - kFrame && k < frames; ++k) {
    const std::size_t at = static_cast<std::size_t>(k);
    const float energy = (frameEnergySums[at - 1] + frameEnergySums[at]) / (2.0f * kFrame);
    peak = any ? std::max(peak, energy) : energy;
    any = true;
    // The peak comes from the entire window, but only boundaries in its late part can become a
    // cut. For a 239360-sample window from 0 the search starts at 159360, so frames 125 to 186 are
    // kept.
    if (k * kFrame >= searchFrom) kept.push_back({k * kFrame, energy});
  }
  if (!any || peak <= 0) return std::nullopt;
  if (kept.size() <= 2) return std::nullopt;

  // The level is an amplitude while the energies are powers, hence the square root here and the
  // squaring below. A peak power of 0.01 is an RMS of 0.1, so the level is 0.018 and the threshold
  // 0.000324. With a peak RMS of 0.01 the absolute floor of 0.004 takes over.
  const float level = std::max(kPauseRelativeLevel * std::sqrt(peak), kPauseAbsoluteLevel);
  const float threshold = level * level;
  const auto quiet = [&](std::int64_t i) {
    return kept[static_cast<std::size_t>(i)].energy <= threshold;
  };
  // The latest run of quiet boundaries long enough, scanning back from the window's end.
  for (auto last = static_cast<std::int64_t>(kept.size()) - 1; last >= 0;) {
    if (!quiet(last)) {
      --last;
      continue;
    }
    std::int64_t first = last;
    while (first > 0 && quiet(first - 1)) --first;
    // The middle keeps the cut away from speech on both sides: a run from 10 to 13 yields 11. A
    // shorter run is skipped whole, and the scan goes on before it.
    if (last - first + 1 >= kPauseRunLength) {
      return kept[static_cast<std::size_t>((first + last) / 2)].start;
    }
    last = first - 1;
  }
  return std::nullopt;
}

// Scores each frame boundary within radius of the target that lies after previousStart and no
// later than latestStart. The lower clamp at 1 rules out the recording's start as a cut, and
// lastFrame keeps boundaries inside it.
ChunkProcessor::BoundarySearch ChunkProcessor::searchBoundaries(std::int64_t targetFrame,
                                                                std::int64_t radius,
                                                                std::int64_t previousStart,
                                                                std::int64_t latestStart,
                                                                std::int64_t lastFrame) const {
  BoundarySearch search;
  std::vector<float> scores;
  const std::int64_t last = std::min(targetFrame + radius, lastFrame);
  for (std::int64_t f = std::max<std::int64_t>(targetFrame - radius, 1); f <= last; ++f) {
    const std::int64_t boundary = f * kFrame;
    if (boundary <= previousStart || boundary > latestStart) continue;
    const float score = boundaryEnergyScore(boundary, kFrame);
    scores.push_back(score);
    if (!search.found || score < search.bestScore) {
      search.found = true;
      search.best = boundary;
      search.bestScore = score;
    }
  }
  if (!search.found) return search;
  // nth_element reorders the scores, which is harmless because the best boundary is already
  // stored. For an even count this takes the upper of the two middle scores.
  const auto middle = scores.begin() + static_cast<std::ptrdiff_t>(scores.size() / 2);
  std::nth_element(scores.begin(), middle, scores.end());
  search.median = *middle;
  return search;
}

// Chooses starts one by one, since the range allowed for each depends on the one before. Every
// start exceeds its predecessor when the stride is positive, and the list may stop before the end
// of the recording, because windowPlan continues by stride after the last decision.
std::vector<ChunkStartDecision> ChunkProcessor::silenceAlignedChunkStarts(
    std::int64_t chunkSamples, std::int64_t strideSamples, bool canUseWarmupPrefix,
    bool preferLatePause) const {
  const std::int64_t total = totalSamples_;
  std::vector<ChunkStartDecision> decisions{{0, false, false}};
  const std::vector<float> energies = preferLatePause ? frameEnergySums() : std::vector<float>{};
  if (strideSamples >= total) return decisions;

  const std::int64_t lastFrame = (total - 1) / kFrame;
  std::int64_t target = strideSamples;
  std::int64_t previous = 0;
  while (true) {
    if (preferLatePause) {
      if (const auto cut = latestPauseCut(previous, chunkSamples, energies)) {
        decisions.push_back({*cut, false, true});
        // A pause cut moves the grid: the next target counts from the cut. The boundary searches
        // further down leave the grid where it was, so their shifts don't add up.
        target = *cut + strideSamples;
        previous = *cut;
        if (target >= total) break;
        continue;
      }
    }

    // The next window must begin before the previous one runs out, or audio between them would be
    // skipped. With previous at 0 and 239360 samples per window, the latest start is 231680, frame
    // 181.
    const std::int64_t latest = previous + chunkSamples - kStartTailMargin;
    const std::int64_t targetFrame = target / kFrame;
    const std::int64_t fallback =
        std::min(latest, std::max(previous + kFrame, targetFrame * kFrame));

    ChunkStartDecision decision;
    const BoundarySearch wide =
        searchBoundaries(targetFrame, kWideSearchFrames, previous, latest, lastFrame);
    if (wide.found && wide.bestWithin(kClearPauseRatio)) {
      const std::int64_t pause = wide.best;
      decision = {pause, false, true};
      if (canUseWarmupPrefix) {
        const bool warmup = shouldUseWarmupPrefix(pause);
        const std::int64_t reach = pause + chunkSamples - kStartTailMargin;
        decision = {pause, warmup, true};
        // Speech right after the pause: keep the pause with a warm-up, unless both the grid
        // point and the far end of a window from the pause are loud, which the grid point
        // handles better.
        if (wide.median > 0 && warmup && pause < fallback && reach < total) {
          const float loud = kLoudReachRatio * wide.median;
          const bool bothLoud = boundaryEnergyScore(fallback, kFrame) > loud &&
                                boundaryEnergyScore(reach, kFrame) > loud;
          decision = bothLoud ? ChunkStartDecision{fallback, false, false}
                              : ChunkStartDecision{pause, true, true};
        }
      }
    } else {
      const BoundarySearch narrow =
          searchBoundaries(targetFrame, kNarrowSearchFrames, previous, latest, lastFrame);
      const bool quieter = narrow.found && narrow.bestWithin(kQuieterPointRatio);
      decision = {quieter ? narrow.best : fallback, false, false};
    }

    // Guards against a start that doesn't advance, which happens when the window is so short that
    // latest falls at or before previous.
    if (decision.start <= previous) {
      decision.start = std::min(total, previous + strideSamples);
      decision.pauseCut = false;
    }
    decisions.push_back(decision);
    target += strideSamples;
    previous = decision.start;
    if (target >= total) break;
  }
  return decisions;
}

bool ChunkProcessor::isSpeechAware(std::optional<AsrModelVersion> modelVersion) {
  return modelVersion && (modelVersion->isV3Family() || *modelVersion == AsrModelVersion::tdtJa);
}

// Turns starts into windows whose warm-up and new audio together fit one chunk. Warm-up audio
// comes before start and uses up model room, so it brings the window's end forward by the same
// amount.
std::vector<PlannedWindow> ChunkProcessor::windowPlan(
    const ChunkLayout& layout, const std::vector<ChunkStartDecision>& decisions,
    std::int64_t speechEnd, bool speechAware, bool preferLatePause) const {
  const std::int64_t total = totalSamples_;
  const std::int64_t chunk = layout.chunkSamples;
  std::vector<PlannedWindow> plan;

  std::int64_t start = decisions.empty() ? 0 : decisions.front().start;
  bool warmupFlag = !decisions.empty() && decisions.front().useWarmupPrefix;
  if (decisions.empty() ? total <= 0 : start >= total) return plan;

  for (std::size_t i = 0;; ++i) {
    std::int64_t warmup = i > 0 && warmupFlag ? std::min(start, layout.warmupPrefixSamples) : 0;
    // A final window would end in trailing silence; it decodes earlier audio instead.
    const std::int64_t remaining = std::min(total, speechEnd) - start;
    if (speechAware && start + std::max(chunk - warmup, kFrame) >= total && start > 0 &&
        remaining > 0) {
      // Rounding down leaves at least the remaining speech in the window. With start at 640000,
      // speech and recording both ending at 740000 and a chunk of 239360, 139360 samples are
      // spare, which makes a warm-up of 108 frames, 138240 samples. The limit of
      // wholeFrames(start) stops it reaching before the recording.
      const std::int64_t free = wholeFrames(chunk - remaining);
      if (free >= 1) warmup = std::max(warmup, std::min(free, wholeFrames(start)));
    }
    const std::int64_t end = start + std::max(chunk - warmup, kFrame);
    const std::int64_t chunkEnd = std::min(end, total);
    if (start >= chunkEnd) break;

    const bool isLast = end >= total;
    std::int64_t audioEnd = speechAware && isLast && speechEnd < chunkEnd ? speechEnd : chunkEnd;
    // If the next window begins at a pause cut, this one stops there, so the two meet in the pause
    // and don't overlap.
    if (preferLatePause && !isLast && i + 1 < decisions.size() && decisions[i + 1].pauseCut) {
      audioEnd = std::min(audioEnd, decisions[i + 1].start);
    }
    // Also drops a last window that would hold only trailing silence, where the speech end lies at
    // or before start.
    if (start >= audioEnd) break;

    plan.push_back({.index = static_cast<int>(i),
                    .start = start,
                    .warmupSamples = warmup,
                    .contextSamples = i > 0 && warmup == 0 ? layout.melContextSamples : 0,
                    .chunkEnd = chunkEnd,
                    .audioEnd = audioEnd,
                    .isLastChunk = isLast});
    if (isLast) break;

    if (i + 1 < decisions.size()) {
      start = decisions[i + 1].start;
      warmupFlag = decisions[i + 1].useWarmupPrefix;
    } else {
      // The decisions have run out while audio remains, so the plan goes on at plain stride
      // distance without the warm-up flag.
      start += layout.strideSamples;
      warmupFlag = false;
    }
    if (start >= total) break;
  }
  return plan;
}

std::vector<PlannedWindow> ChunkProcessor::planWindows(bool melChunkContext,
                                                       std::optional<AsrModelVersion> modelVersion,
                                                       bool preferLatePause) const {
  const ChunkLayout layout = chunkLayout(melChunkContext, modelVersion);
  // The warm-up prefix is nonzero only for the V3 family without mel context, so both conditions
  // pick the same case. A prefix of zero still gets silence alignment, just with no warm-up test.
  const bool silenceAligned = layout.warmupPrefixSamples >= 1 ||
                              (!melChunkContext && modelVersion && modelVersion->isV3Family());
  const std::vector<ChunkStartDecision> decisions =
      silenceAligned ? silenceAlignedChunkStarts(layout.chunkSamples, layout.strideSamples,
                                                 layout.warmupPrefixSamples > 0, preferLatePause)
                     : regularChunkStarts(layout.strideSamples);
  const bool speechAware = isSpeechAware(modelVersion);
  const std::int64_t speechEnd = speechAware ? speechEndSamples() : totalSamples_;
  return windowPlan(layout, decisions, speechEnd, speechAware, preferLatePause);
}

// Warm-up counts as part of the window's frames, but context alone doesn't. Both ends round down,
// so a partial last frame is left out.
WindowFrames ChunkProcessor::windowFrames(const PlannedWindow& window) {
  const std::int64_t first = window.warmupSamples >= 1
                                 ? window.start - std::max(window.contextSamples, window.warmupSamples)
                                 : window.start;
  return {static_cast<int>(first / kFrame), static_cast<int>(window.audioEnd / kFrame)};
}

}  // namespace sonarelle
