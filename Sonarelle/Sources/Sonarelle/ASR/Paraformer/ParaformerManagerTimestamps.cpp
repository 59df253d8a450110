// The timestamp placement of ParaformerManager: fire positions of the upsampled weights on a
// 20 ms grid, then the voiced run of the energy envelope nearest to each fire.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "ASR/Paraformer/ParaformerManager.h"
#include "ModelRuntime/MLMultiArray.h"
#include "Numerics/VDSP.h"

namespace sonarelle {

namespace {

constexpr int kUpsampling = 3;             // each weight repeated, not divided
constexpr float kUpsampledTail = 0.45f;
// Slightly below the 1 that each fire subtracts, so a sum that rounding leaves just short of 1
// still fires.
constexpr float kFireThreshold = 0.9999f;
constexpr float kMinimumTotal = 1e-6f;
constexpr double kStepSeconds = 0.02;      // one upsampled step
constexpr double kHopSeconds = 0.01;       // one envelope frame
constexpr int kSmoothingWindow = 3;        // envelope frames
constexpr float kVoicingFactor = 2.5f;
constexpr float kMinimumThreshold = 1e-4f;
constexpr float kSingleTokenGapScale = 0.6f;
constexpr double kShortestLastToken = 0.4;  // seconds
constexpr int kShortestRun = 3;             // envelope frames
constexpr double kShortestFallback = 0.1;   // seconds
constexpr int kSampleRate = 16000;

const std::string kWordBoundary = "\u2581";
const std::string kContinuation = "@@";

// One vocabulary piece with its place in seconds, before pieces are joined into words.
struct TimedPiece {
  std::string text;
  double start = 0;
  double end = 0;
};

void removeLeadingBoundary(std::string& text) {
  if (text.starts_with(kWordBoundary)) text.erase(0, kWordBoundary.size());
}

// The voiced run of at least kShortestRun frames within frames first … last nearest to
// `fireFrame`, the earliest on a tie.
std::optional<std::pair<int, int>> nearestVoicedRun(const std::vector<float>& envelope, float threshold,
                                                    int first, int last, int fireFrame) {
  std::optional<std::pair<int, int>> best;
  long bestDistance = 0;
  int runStart = -1;
  // Ends the open run at frame `end` and keeps it if it is long enough and strictly nearer than
  // the best so far. It does nothing when no run is open, so it may be called at each quiet frame.
  auto close = [&](int end) {
    if (runStart < 0) return;
    if (end - runStart + 1 >= kShortestRun) {
      // This is twice the distance from the run's middle to the fire, which keeps the arithmetic
      // in integers: run 10 … 15 and fire 12 give |25 − 24| = 1.
      const long distance = std::labs(static_cast<long>(runStart) + end - 2L * fireFrame);
      if (!best || distance < bestDistance) {
        best = {runStart, end};
        bestDistance = distance;
      }
    }
    runStart = -1;
  };
  for (int i = first; i <= last; ++i) {
    if (envelope[static_cast<std::size_t>(i)] > threshold) {
      if (runStart < 0) runStart = i;
    } else {
      close(i - 1);
    }
  }
  // A run that reaches the last frame has no quiet frame after it to end it.
  close(last);
  return best;
}

}  // namespace

// At threshold 1, weights 0.6, 0.6 and 0.9 fire at indices 1 and 2: 1.2 leaves 0.2, and 1.1 leaves
// 0.1.
std::vector<int> ParaformerManager::cifWoHiddenFireIndices(const std::vector<float>& alphas, float threshold) {
  std::vector<int> fires;
  float sum = 0.0f;
  for (std::size_t i = 0; i < alphas.size(); ++i) {
    sum += alphas[i];
    if (sum >= threshold) {
      fires.push_back(static_cast<int>(i));
      sum -= 1.0f;
    }
  }
  return fires;
}

std::vector<float> ParaformerManager::energyEnvelope(const std::vector<float>& audio, int sampleRate,
                                                     double hopSec) {
  const std::size_t hop =
      static_cast<std::size_t>(std::max<long>(static_cast<long>(static_cast<double>(sampleRate) * hopSec), 1));
  if (audio.size() <= hop) return {};
  // Integer division leaves out an incomplete last hop: with a hop of 160, 400 samples give two
  // values.
  std::vector<float> envelope(audio.size() / hop);
  for (std::size_t k = 0; k < envelope.size(); ++k) {
    envelope[k] = std::sqrt(platform::vDSP_svesq(audio.data() + k * hop, 1, hop) / static_cast<float>(hop));
  }
  return envelope;
}

std::vector<float> ParaformerManager::smooth(const std::vector<float>& values, int window) {
  if (window < 2 || static_cast<std::size_t>(window) >= values.size()) return values;
  const long half = window / 2;
  const long count = static_cast<long>(values.size());
  std::vector<float> smoothed(values.size());
  for (long i = 0; i < count; ++i) {
    // The range shrinks at the ends and the divisor with it: for a window of 3, the first value is
    // the mean of two.
    const long from = std::max(0L, i - half), to = std::min(count - 1, i + half);
    float sum = 0.0f;
    for (long j = from; j <= to; ++j) sum += values[static_cast<std::size_t>(j)];
    smoothed[static_cast<std::size_t>(i)] = sum / static_cast<float>(to - from + 1);
  }
  return smoothed;
}

// Takes its own copy because it sorts. Four values at q = 0.5 give position 1.5 and index 1, the
// lower of the middle two.
float ParaformerManager::percentile(std::vector<float> values, float q) {
  if (values.empty()) return 0.0f;
  std::sort(values.begin(), values.end());
  const long last = static_cast<long>(values.size()) - 1;
  const float position = q * static_cast<float>(last);
  // Products outside 0 … last (or NaN) clamp to the nearest end.
  long index = 0;
  if (position >= static_cast<float>(last)) {
    index = last;
  } else if (position > 0.0f) {
    index = static_cast<long>(position);
  }
  return values[static_cast<std::size_t>(index)];
}

std::vector<TimestampedSegment> ParaformerManager::decodeWithTimestamps(const platform::MLMultiArray& logits,
                                                                        int tokenCount,
                                                                        const std::vector<float>& alphas,
                                                                        const std::vector<float>& audio) const {
  std::vector<std::string> pieces;
  for (int id : tokenIds(logits, tokenCount)) {
    if (id <= 2) continue;
    const auto found = models_.vocabulary.find(id);
    if (found != models_.vocabulary.end() && !found->second.empty()) pieces.push_back(found->second);
  }
  const int pieceCount = static_cast<int>(pieces.size());
  if (pieceCount == 0) return {};

  std::vector<float> upsampled;
  upsampled.reserve(alphas.size() * kUpsampling + 1);
  for (float weight : alphas) upsampled.insert(upsampled.end(), kUpsampling, weight);
  upsampled.push_back(kUpsampledTail);
  std::vector<int> fires = cifWoHiddenFireIndices(upsampled, kFireThreshold);
  // One fire more than pieces is wanted, since a piece's length is the gap to the next fire.
  // Otherwise the weights are scaled to total pieceCount + 1 and fired again. Weights summing to 4
  // total 12.45 once upsampled, so 4 pieces give a factor of 5 / 12.45, about 0.4. The second pass
  // may still miss the count.
  if (static_cast<int>(fires.size()) != pieceCount + 1) {
    float total = 0.0f;
    for (float weight : upsampled) total += weight;
    const float factor = static_cast<float>(pieceCount + 1) / std::max(total, kMinimumTotal);
    for (float& weight : upsampled) weight *= factor;
    fires = cifWoHiddenFireIndices(upsampled, kFireThreshold);
  }
  const int fireCount = static_cast<int>(fires.size());
  // A single fire leaves no gap to measure, so no words come back even though there are pieces.
  if (fireCount < 2) return {};
  std::vector<double> times(fires.size());
  for (std::size_t k = 0; k < fires.size(); ++k) times[k] = fires[k] * kStepSeconds;

  const std::vector<float> envelope = smooth(energyEnvelope(audio, kSampleRate, kHopSeconds), kSmoothingWindow);
  // The quiet part of the audio sets the level: a 10th percentile of 0.002 gives a threshold of
  // 0.005. The floor keeps near-silent audio from counting as voiced.
  const float threshold = envelope.empty() ? kMinimumThreshold
                                           : std::max(kVoicingFactor * percentile(envelope, 0.1f), kMinimumThreshold);
  // Pieces beyond the available fires get no time and are left out of the result.
  const int timed = std::min(fireCount - 1, pieceCount);
  double gapScale = static_cast<double>(kSingleTokenGapScale);
  if (timed >= 2) {
    std::vector<float> gaps;
    for (int k = 0; k + 1 < timed; ++k) gaps.push_back(static_cast<float>(times[k + 1] - times[k]));
    // Twice the median gap, in seconds, used only for the last piece: a median of 0.3 allows it
    // 0.6.
    gapScale = 2.0 * static_cast<double>(percentile(gaps, 0.5f));
  }
  const double duration = static_cast<double>(audio.size()) / kSampleRate;
  const int envelopeFrames = static_cast<int>(envelope.size());

  std::vector<TimedPiece> placed;
  double cursor = 0;
  for (int k = 0; k < timed; ++k) {
    const double fire = times[static_cast<std::size_t>(k)];
    double length;
    if (k < timed - 1) {
      length = times[static_cast<std::size_t>(k) + 1] - fire;
    } else {
      // The last piece lasts at least 0.4 s unless the audio ends sooner. A fire past the end
      // makes this negative, and the fallback below then uses its own minimum.
      length = std::min(duration - fire, gapScale > kShortestLastToken ? gapScale : kShortestLastToken);
    }
    // A fire at 1.0 s with length 0.2 is searched up to 1.0 + 0.3 + 0.15 = 1.45 s.
    const double limit = std::min(fire + 1.5 * length + 0.15, duration);
    std::optional<std::pair<int, int>> run;
    if (envelopeFrames > 0 && cursor < limit) {
      // The search starts where the previous piece ended, which keeps the pieces in token order.
      const int first = std::max(static_cast<int>(cursor / kHopSeconds), 0);
      if (first < envelopeFrames) {
        const int last = std::min(std::max(static_cast<int>(limit / kHopSeconds), first), envelopeFrames - 1);
        run = nearestVoicedRun(envelope, threshold, first, last, static_cast<int>(fire / kHopSeconds));
      }
    }
    TimedPiece piece{pieces[static_cast<std::size_t>(k)], 0, 0};
    if (run) {
      piece.start = run->first * kHopSeconds;
      piece.end = run->second * kHopSeconds;
    } else {
      // Without a voiced run the piece follows the previous one directly: cursor 2.0 and length
      // 0.05 give 2.0 … 2.1 s, cut at the audio's end.
      piece.start = cursor;
      piece.end = std::min(cursor + (length > kShortestFallback ? length : kShortestFallback), duration);
    }
    cursor = piece.end;
    placed.push_back(std::move(piece));
  }

  std::vector<TimestampedSegment> segments;
  for (std::size_t k = 0; k < placed.size(); ++k) {
    std::string text = placed[k].text;
    const double start = placed[k].start;
    double end = placed[k].end;
    // Joins "re@@" and "al" into "real", from the first piece's start to the last one's end. The
    // loop repeats because the appended piece may itself end in the marker; a marker on the final
    // piece is just removed.
    while (text.ends_with(kContinuation)) {
      text.erase(text.size() - kContinuation.size());
      if (k + 1 < placed.size()) {
        ++k;
        std::string next = placed[k].text;
        removeLeadingBoundary(next);
        text += next;
        end = placed[k].end;
      }
    }
    removeLeadingBoundary(text);
    if (!text.empty()) segments.push_back({std::max(start, 0.0), end, text});
  }
  return segments;
}

}  // namespace sonarelle
