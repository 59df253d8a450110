/*
 * Turns per-window speaker weights into timed speaker segments for the whole recording.
 * buildSegments projects the windows onto one frame grid, where their votes add up per cluster; it
 * then estimates how many speakers each frame holds and keeps that many of the strongest clusters.
 * Stretches without votes can be given a cluster by zeroVoteAssignments before consecutive frames
 * are joined into runs. The runs go through mergeSegments and then sanitize, which drops short
 * segments and, if configured, calls excludeOverlaps. buildSpeakerDatabase is a separate step that
 * averages the embeddings of finished segments. The methods are const and pass their results
 * through arguments and return values.
 */
#include "Diarizer/Offline/Utils/OfflineReconstruction.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <span>

#include "Diarizer/Offline/Utils/ZeroVoteReembedder.h"
#include "Foundation/NumberFormatting.h"

namespace sonarelle {

namespace {

// Beyond this the dense grid could not be held; real recordings stay far below it.
constexpr double kMaxGridFrames = 2147483648.0;  // 2^31

// Orders by start, then end, then speaker. Segments equal in these three fields keep their input
// order, because the sort below is stable.
bool segmentPrecedes(const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
  if (a.startTimeSeconds != b.startTimeSeconds) return a.startTimeSeconds < b.startTimeSeconds;
  if (a.endTimeSeconds != b.endTimeSeconds) return a.endTimeSeconds < b.endTimeSeconds;
  return a.speakerId < b.speakerId;
}

void sortSegments(std::vector<TimedSpeakerSegment>& segments) {
  std::stable_sort(segments.begin(), segments.end(), segmentPrecedes);
}

double clampUnit(double value) { return std::clamp(value, 0.0, 1.0); }

// Cluster indices start at 0 and labels at 1, so cluster 0 becomes "S1".
std::string speakerName(int cluster) {
  // Appending, rather than "S" + …, keeps g++ 12 from a false -Wrestrict warning.
  std::string name = "S";
  name += std::to_string(cluster + 1);
  return name;
}

}  // namespace

// Returns no segments for an empty segmentation, an unusable frame duration, a non-finite window
// offset or a grid that would be too large. hardClusters maps each window's local speakers to
// global clusters; a cluster index is also the index of its centroid.
std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(
    const SegmentationOutput& segmentation, const std::vector<std::vector<int>>& hardClusters,
    const std::vector<std::vector<double>>& centroids, const SpanEmbedder& spanEmbedder) const {
  const double frameDuration = segmentation.frameDuration;
  if (segmentation.numChunks <= 0 || segmentation.numFrames <= 0 || !(frameDuration > 0) ||
      !std::isfinite(frameDuration)) {
    return {};
  }

  // A window without a stored offset is placed as if windows lay back to back without overlap:
  // with 10 s windows, window 3 starts at 30 s.
  auto windowOffset = [&](int window) {
    if (static_cast<size_t>(window) < segmentation.chunkOffsets.size()) {
      return segmentation.chunkOffsets[window];
    }
    return window * config.segmentation.windowDurationSeconds;
  };

  // The grid must reach the latest window end, whatever the order of the offsets. With 0.5 s
  // frames, 4 frames per window and offsets 0 and 1, the span is 3 s and the grid has 6 frames.
  double span = 0;
  for (int window = 0; window < segmentation.numChunks; ++window) {
    const double offset = windowOffset(window);
    if (!std::isfinite(offset)) return {};
    span = std::max(span, offset + frameDuration * segmentation.numFrames);
  }
  const double gridFrames = std::ceil(span / frameDuration);
  // Written as a negated comparison so that NaN is rejected too. The check must come before the
  // cast, which is undefined for values the integer cannot hold.
  if (!(gridFrames < kMaxGridFrames)) return {};
  // At least one frame keeps the upper clamp bound, frameCount - 1, from going negative. Likewise
  // clusterCount is at least 1 even without centroids, so the flat arrays keep a column.
  const std::int64_t frameCount = std::max<std::int64_t>(1, static_cast<std::int64_t>(gridFrames));
  const int clusterCount = std::max(1, static_cast<int>(centroids.size()));

  // Row-major, clusterCount to a frame.
  std::vector<double> activationSums(static_cast<size_t>(frameCount) * clusterCount);
  std::vector<std::uint32_t> activationCounts(static_cast<size_t>(frameCount) * clusterCount);
  std::vector<double> speakerCountSums(frameCount);
  std::vector<std::uint32_t> coverage(frameCount);

  std::vector<double> votes(clusterCount);
  const int windowsWithWeights = std::min(segmentation.numChunks, segmentation.speakerWeights.count());
  const int framesPerWindow = segmentation.speakerWeights.rows();
  for (int window = 0; window < windowsWithWeights; ++window) {
    const double offset = windowOffset(window);
    // A window without cluster assignments gets negative entries, which the vote loop skips. Its
    // weights still enter the speaker count, so its frames can hold speakers yet have no votes.
    const std::vector<int> noClusters(std::max(0, segmentation.numSpeakers), -2);
    const std::vector<int>& clusters =
        static_cast<size_t>(window) < hardClusters.size() ? hardClusters[window] : noClusters;
    for (int localFrame = 0; localFrame < framesPerWindow; ++localFrame) {
      const double position = (offset + frameDuration * static_cast<double>(localFrame)) /
                              frameDuration;
      // Rounds to the nearest grid frame: with 0.5 s frames, local frame 3 of a window at 1 s
      // lands on frame 5. The clamp keeps rounding at the edges, or a negative offset, inside the
      // arrays.
      const std::int64_t frame =
          std::clamp<std::int64_t>(std::llround(position), 0, frameCount - 1);
      const std::span<const float> row = segmentation.speakerWeights.row(window, localFrame);

      std::fill(votes.begin(), votes.end(), 0.0);
      const size_t speakers = std::min(clusters.size(), row.size());
      for (size_t speaker = 0; speaker < speakers; ++speaker) {
        const int cluster = clusters[speaker];
        if (cluster < 0 || cluster >= clusterCount) continue;
        // Two local speakers mapped to the same cluster cast one vote, the stronger one: weights
        // 0.4 and 0.9 give 0.9, not 1.3.
        votes[cluster] = std::max(votes[cluster], static_cast<double>(row[speaker]));
      }
      double rowSum = 0;
      for (float weight : row) rowSum += static_cast<double>(weight);
      // Sums the weights of the whole row, including speakers without a cluster, because the
      // number of voices does not depend on how they were clustered.
      speakerCountSums[frame] += rowSum;
      coverage[frame] += 1;
      for (int cluster = 0; cluster < clusterCount; ++cluster) {
        if (!(votes[cluster] > 0)) continue;
        activationSums[frame * clusterCount + cluster] += votes[cluster];
        activationCounts[frame * clusterCount + cluster] += 1;
      }
    }
  }

  // Averages over the windows that voted for the cluster, not over those covering the frame: votes
  // of 0.8 and 0.6 give 0.7 even if a third window gave none.
  auto meanActivation = [&](std::int64_t frame, int cluster) {
    const std::uint32_t count = activationCounts[frame * clusterCount + cluster];
    return count > 0 ? activationSums[frame * clusterCount + cluster] / count : 0.0;
  };

  const int maxSpeakers = std::max(0, std::min(segmentation.numSpeakers, clusterCount));
  std::vector<int> speakerCountPerFrame(frameCount);
  std::map<int, std::int64_t> histogram;
  for (std::int64_t frame = 0; frame < frameCount; ++frame) {
    if (coverage[frame] == 0) continue;
    // nearbyint rounds halves to even in the default rounding mode.
    const double mean = std::nearbyint(speakerCountSums[frame] / coverage[frame]);
    // NaN must be caught before the cast to int. Window sums of 1 and 2 average to 1.5 and give 2
    // speakers, while an average of 2.5 also gives 2; the result is capped at maxSpeakers.
    const int count = std::isnan(mean) ? 0
                                       : static_cast<int>(std::clamp(mean, 0.0,
                                                                     static_cast<double>(maxSpeakers)));
    speakerCountPerFrame[frame] = count;
    ++histogram[count];
  }
  if (!histogram.empty()) {
    std::string message = "Speaker-count histogram ";
    bool first = true;
    for (const auto& [count, frames] : histogram) {
      if (!first) message += ", ";
      first = false;
      message += std::to_string(count) + ":" + std::to_string(frames);
    }
    logger.debug(message);
  }

  // The active clusters of every frame, at most `width` to a frame, in one buffer.
  const int width = std::max(1, maxSpeakers);
  std::vector<int> frameClusters(static_cast<size_t>(frameCount) * width);
  std::vector<int> frameClusterCounts(frameCount);
  std::vector<int> ranking(clusterCount);
  for (std::int64_t frame = 0; frame < frameCount; ++frame) {
    const int count = std::min(speakerCountPerFrame[frame], width);
    if (count <= 0) continue;
    std::iota(ranking.begin(), ranking.end(), 0);
    const double* sums = activationSums.data() + frame * clusterCount;
    // Ranks by summed votes, so three windows at 0.5 beat one at 0.9. The stable sort settles ties
    // by the lower index, and a frame without votes therefore gets cluster 0 first.
    std::stable_sort(ranking.begin(), ranking.end(),
                     [&](int a, int b) { return sums[a] > sums[b]; });
    const int active = std::min(clusterCount, count);
    std::copy_n(ranking.begin(), active, frameClusters.begin() + frame * width);
    frameClusterCounts[frame] = active;
  }

  // Must run after the ranking, whose choice it overwrites with a single cluster, and before the
  // runs are built. The end of a frame run is exclusive.
  if (!centroids.empty() && config.zeroVoteReembed.enabled && spanEmbedder) {
    for (const auto& [run, cluster] :
         zeroVoteAssignments(speakerCountPerFrame, activationSums, clusterCount, frameDuration,
                             centroids, spanEmbedder)) {
      for (std::int64_t frame = run.start; frame < run.end; ++frame) {
        frameClusters[frame * width] = cluster;
        frameClusterCounts[frame] = 1;
      }
    }
  }

  const size_t embeddingLength = centroids.empty() ? 0 : centroids.front().size();
  std::vector<TimedSpeakerSegment> emitted;
  // A cluster without a centroid gets a zero embedding of the common length. Quality is the mean
  // activation over the run's frames, clamped to 0..1.
  auto emit = [&](int cluster, double start, double end, const Accumulator& run) {
    std::vector<float> embedding(embeddingLength, 0.0f);
    if (static_cast<size_t>(cluster) < centroids.size()) {
      embedding.assign(centroids[cluster].begin(), centroids[cluster].end());
    }
    const double quality = run.frameCount > 0 ? run.scoreSum / run.frameCount : 0.0;
    emitted.emplace_back(speakerName(cluster), std::move(embedding), static_cast<float>(start),
                         static_cast<float>(end), static_cast<float>(clampUnit(quality)));
  };

  // Holds at most one open run per cluster, so overlapping speakers are tracked side by side.
  std::map<int, Accumulator> openRuns;
  for (std::int64_t frame = 0; frame < frameCount; ++frame) {
    const double position = frameDuration * static_cast<double>(frame);
    const std::span<const int> active(frameClusters.data() + frame * width,
                                      static_cast<size_t>(frameClusterCounts[frame]));
    // Closes runs whose cluster is not active in this frame; they end where the frame starts.
    // erase returns the next iterator, so the loop must not advance again.
    for (auto it = openRuns.begin(); it != openRuns.end();) {
      if (std::find(active.begin(), active.end(), it->first) != active.end()) {
        ++it;
        continue;
      }
      if (it->second.start < position) emit(it->first, it->second.start, position, it->second);
      it = openRuns.erase(it);
    }
    for (int cluster : active) {
      // Frames assigned without votes add 0 here but still count as frames, which lowers the run's
      // quality: activations 0.8, 0.6 and 0 average to about 0.47.
      const double activation =
          cluster >= 0 && cluster < clusterCount ? meanActivation(frame, cluster) : 0.0;
      auto open = openRuns.find(cluster);
      if (open == openRuns.end()) {
        openRuns.emplace(cluster,
                         Accumulator{position, position + frameDuration, activation, 1});
        continue;
      }
      open->second.end = position + frameDuration;
      open->second.scoreSum += activation;
      open->second.frameCount += 1;
    }
  }
  // Runs that reach the last frame have no later frame to close them, so they are emitted here.
  for (const auto& [cluster, run] : openRuns) {
    if (run.start < run.end) emit(cluster, run.start, run.end, run);
  }

  // The larger of the two settings decides which pauses are bridged.
  const double gapThreshold = std::max(config.postProcessing.minGapDurationSeconds,
                                       config.segmentation.minDurationOff);
  return sanitize(mergeSegments(std::move(emitted), gapThreshold));
}

// Embeds the audio of each run found by detectRuns and matches it to the centroids. It changes
// nothing itself: the caller applies the returned pairs, and a run left out keeps the cluster
// picked by the ranking.
std::vector<std::pair<ZeroVoteReembedder::FrameRun, int>> OfflineReconstruction::zeroVoteAssignments(
    const std::vector<int>& speakerCountPerFrame,
    const std::vector<double>& activationSums, int clusterCount, double frameDuration,
    const std::vector<std::vector<double>>& centroids, const SpanEmbedder& spanEmbedder) const {
  const std::vector<ZeroVoteReembedder::FrameRun> runs = ZeroVoteReembedder::detectRuns(
      speakerCountPerFrame, activationSums, clusterCount, frameDuration,
      config.zeroVoteReembed.minDurationSeconds);
  std::vector<std::pair<ZeroVoteReembedder::FrameRun, int>> assignments;
  for (const ZeroVoteReembedder::FrameRun& run : runs) {
    const double start = static_cast<double>(run.start) * frameDuration;
    const double end = static_cast<double>(run.end) * frameDuration;
    std::string spanText = "[";
    spanText += platform::NumberFormatting::formatFixed(start, 2);
    spanText += "s\u2013";
    spanText += platform::NumberFormatting::formatFixed(end, 2);
    spanText += "s]";
    // Stays empty both when the embedder returns nothing and when no centroid could be assigned,
    // so one check below covers both cases.
    std::optional<ZeroVoteReembedder::Assignment> assignment;
    if (std::optional<std::vector<float>> embedding = spanEmbedder(start, end)) {
      assignment = ZeroVoteReembedder::assignment(
          std::vector<double>(embedding->begin(), embedding->end()), centroids);
    }
    if (!assignment) {
      logger.warning("Zero-vote re-embed " + spanText +
                     ": embedding failed; keeping tie-break assignment");
      continue;
    }
    assignments.emplace_back(run, assignment->clusterIndex);
    std::string cosines;
    for (size_t i = 0; i < assignment->similarities.size(); ++i) {
      if (i > 0) cosines += ", ";
      cosines += platform::NumberFormatting::formatFixed(assignment->similarities[i], 3);
    }
    logger.info("Zero-vote re-embed " + spanText + ": assigned " +
                speakerName(assignment->clusterIndex) + " (cosines [" + cosines + "])");
  }
  return assignments;
}

// Joins neighbours in sorted order that share a speaker and lie at most gapThreshold apart. An
// overlap gives a negative gap and so passes for a threshold of 0 or more. A segment of another
// speaker sorted between two of the same speaker keeps them apart.
std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeSegments(
    std::vector<TimedSpeakerSegment> segments, double gapThreshold) const {
  if (segments.empty()) return {};
  sortSegments(segments);

  std::vector<TimedSpeakerSegment> merged;
  TimedSpeakerSegment current = segments.front();
  for (size_t i = 1; i < segments.size(); ++i) {
    const TimedSpeakerSegment& next = segments[i];
    const double gap = static_cast<double>(next.startTimeSeconds) -
                       static_cast<double>(current.endTimeSeconds);
    if (next.speakerId != current.speakerId || !(gap <= gapThreshold)) {
      merged.push_back(std::move(current));
      current = next;
      continue;
    }
    const double currentDuration = current.durationSeconds();
    const double nextDuration = next.durationSeconds();
    const double totalDuration = currentDuration + nextDuration;
    // Weights quality by duration, leaving the bridged gap out: 0.8 over 3 s and 0.4 over 1 s give
    // 0.7. When the total is not positive, the plain mean avoids a division by zero.
    const double quality =
        totalDuration > 0
            ? (current.qualityScore * currentDuration + next.qualityScore * nextDuration) /
                  totalDuration
            : (static_cast<double>(current.qualityScore) + next.qualityScore) / 2;
    // Taking the later end matters when next lies inside current, which would otherwise be cut
    // short. The embedding of the earlier segment is kept.
    current = TimedSpeakerSegment(current.speakerId, current.embedding, current.startTimeSeconds,
                                  std::max(current.endTimeSeconds, next.endTimeSeconds),
                                  static_cast<float>(clampUnit(quality)));
  }
  merged.push_back(std::move(current));
  return merged;
}

// Runs after merging, so short pieces that were joined are judged by their combined length. The
// sort also gives excludeOverlaps the order it relies on.
std::vector<TimedSpeakerSegment> OfflineReconstruction::sanitize(
    std::vector<TimedSpeakerSegment> segments) const {
  sortSegments(segments);
  const float minimumDuration =
      std::max(static_cast<float>(config.embedding.minSegmentDurationSeconds),
               static_cast<float>(config.segmentation.minDurationOn));
  std::vector<TimedSpeakerSegment> kept;
  for (TimedSpeakerSegment& segment : segments) {
    if (segment.durationSeconds() >= minimumDuration) kept.push_back(std::move(segment));
  }
  if (config.postProcessing.exclusiveSegments) return excludeOverlaps(kept);
  return kept;
}

// Expects segments sorted by start. Where two overlap, the earlier keeps its time and the later
// starts at its end; since kept segments do not overlap, comparing with the last one is enough. A
// segment with nothing left, or less than the minimum, is dropped and does not affect those after
// it.
std::vector<TimedSpeakerSegment> OfflineReconstruction::excludeOverlaps(
    const std::vector<TimedSpeakerSegment>& segments) const {
  const float minimumRemainder = static_cast<float>(config.embedding.minSegmentDurationSeconds);
  std::vector<TimedSpeakerSegment> kept;
  for (const TimedSpeakerSegment& segment : segments) {
    const float start = kept.empty()
                            ? segment.startTimeSeconds
                            : std::max(segment.startTimeSeconds, kept.back().endTimeSeconds);
    const float end = segment.endTimeSeconds;
    if (end <= start || end - start < minimumRemainder) continue;
    const float duration = segment.durationSeconds();
    // Quality shrinks with the share of time kept: after 0–5 s, a segment of 4–7 s with quality
    // 0.9 becomes 5–7 s with 0.6.
    const double keptFraction = duration > 0 ? static_cast<double>(end - start) / duration : 1.0;
    kept.emplace_back(segment.speakerId, segment.embedding, start, end,
                      static_cast<float>(clampUnit(segment.qualityScore * keptFraction)));
  }
  return kept;
}

// Returns the plain mean embedding per speaker, in which a short segment counts as much as a long
// one. An empty input gives an empty map.
std::map<std::string, std::vector<float>> OfflineReconstruction::buildSpeakerDatabase(
    const std::vector<TimedSpeakerSegment>& segments) const {
  std::map<std::string, std::vector<float>> sums;
  std::map<std::string, int> counts;
  for (const TimedSpeakerSegment& segment : segments) {
    // A speaker's first segment seeds the sum, so it is counted but must not be added again.
    auto [entry, inserted] = sums.try_emplace(segment.speakerId, segment.embedding);
    ++counts[segment.speakerId];
    if (inserted) continue;
    std::vector<float>& sum = entry->second;
    const size_t length = std::min(sum.size(), segment.embedding.size());
    for (size_t i = 0; i < length; ++i) sum[i] += segment.embedding[i];
  }
  for (auto& [speakerId, sum] : sums) {
    // Each speaker in sums was counted at least once, so the divisor is not zero.
    const float count = static_cast<float>(counts[speakerId]);
    for (float& value : sum) value /= count;
  }
  return sums;
}

}  // namespace sonarelle
