/*
 * Scans frames once for stretches with a speaker count of one and no votes, and separately scores
 * an embedding against every centroid by cosine similarity. Both detectRuns overloads hand a
 * per-frame test to the same scanner, runsOf, and differ only in how they reach a frame's row of
 * sums. The caller makes the embedding between the two steps, since nothing here touches audio.
 */
#include "Diarizer/Offline/Utils/ZeroVoteReembedder.h"

#include <algorithm>
#include <cmath>

namespace sonarelle::ZeroVoteReembedder {

namespace {

bool isZeroVoteFrame(int speakerCount, std::span<const double> sums) {
  if (speakerCount != 1) return false;
  // NaN != 0, so a NaN entry counts as a vote.
  return std::all_of(sums.begin(), sums.end(), [](double sum) { return sum == 0; });
}

template <class IsZeroVote>
std::vector<FrameRun> runsOf(std::int64_t frameCount, double frameDuration,
                             double minDurationSeconds, IsZeroVote isZeroVote) {
  if (!(frameDuration > 0)) return {};
  std::vector<FrameRun> runs;
  constexpr std::int64_t kNoRun = -1;
  std::int64_t openStart = kNoRun;
  // Ends the open run, if there is one, just before frame `end`. A run that is too short is
  // dropped, but openStart is reset either way so that the next run starts afresh. With 0.5 s
  // frames and a 1 s minimum, frames 3 and 4 give [3, 5), which lasts exactly 1 s and is kept.
  auto close = [&](std::int64_t end) {
    if (openStart == kNoRun) return;
    const FrameRun run{openStart, end};
    if (minDurationSeconds <= frameDuration * static_cast<double>(run.end - run.start)) {
      runs.push_back(run);
    }
    openStart = kNoRun;
  };
  for (std::int64_t frame = 0; frame < frameCount; ++frame) {
    if (isZeroVote(frame)) {
      if (openStart == kNoRun) openStart = frame;
    } else {
      close(frame);
    }
  }
  // A run that reaches the last frame meets no voted frame to close it, so it is closed here.
  close(frameCount);
  return runs;
}

}  // namespace

std::vector<FrameRun> detectRuns(const std::vector<int>& speakerCountPerFrame,
                                 const std::vector<std::vector<double>>& activationSums,
                                 double frameDuration, double minDurationSeconds) {
  const std::int64_t frameCount = static_cast<std::int64_t>(
      std::min(speakerCountPerFrame.size(), activationSums.size()));
  return runsOf(frameCount, frameDuration, minDurationSeconds, [&](std::int64_t frame) {
    return isZeroVoteFrame(speakerCountPerFrame[frame], activationSums[frame]);
  });
}

std::vector<FrameRun> detectRuns(const std::vector<int>& speakerCountPerFrame,
                                 std::span<const double> activationSums, int clusterCount,
                                 double frameDuration, double minDurationSeconds) {
  const size_t width = static_cast<size_t>(std::max(clusterCount, 1));
  // The division drops an incomplete last row, so every subspan below stays inside the sums: 7
  // values at width 3 give 2 frames.
  const std::int64_t frameCount = static_cast<std::int64_t>(
      std::min(speakerCountPerFrame.size(), activationSums.size() / width));
  return runsOf(frameCount, frameDuration, minDurationSeconds, [&](std::int64_t frame) {
    return isZeroVoteFrame(speakerCountPerFrame[frame],
                           activationSums.subspan(static_cast<size_t>(frame) * width, width));
  });
}

std::optional<Assignment> assignment(const std::vector<double>& embedding,
                                     const std::vector<std::vector<double>>& centroids) {
  if (embedding.empty() || centroids.empty()) return std::nullopt;
  if (!std::all_of(embedding.begin(), embedding.end(), [](double v) { return std::isfinite(v); })) {
    return std::nullopt;
  }
  double embeddingSquares = 0;
  for (double value : embedding) embeddingSquares += value * value;

  Assignment result;
  result.similarities.reserve(centroids.size());
  double best = -INFINITY;
  for (size_t index = 0; index < centroids.size(); ++index) {
    const std::vector<double>& centroid = centroids[index];
    // One unusable centroid rejects the whole assignment instead of being skipped, so a returned
    // similarities list has an entry for every centroid and its positions match the centroid
    // indices.
    if (centroid.size() != embedding.size()) return std::nullopt;
    double dot = 0;
    double centroidSquares = 0;
    for (size_t i = 0; i < centroid.size(); ++i) {
      dot += embedding[i] * centroid[i];
      centroidSquares += centroid[i] * centroid[i];
    }
    const double similarity = dot / std::sqrt(embeddingSquares * centroidSquares);
    // A zero vector on either side gives 0 / 0, which is NaN and ends here.
    if (!std::isfinite(similarity)) return std::nullopt;
    result.similarities.push_back(similarity);
    if (similarity > best) {
      best = similarity;
      result.clusterIndex = static_cast<int>(index);
    }
  }
  return result;
}

}  // namespace sonarelle::ZeroVoteReembedder
