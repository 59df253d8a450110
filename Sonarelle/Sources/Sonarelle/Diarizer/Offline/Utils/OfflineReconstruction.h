// OfflineReconstruction turns the windows' local speaker activities and their cluster assignments
// into the run's speaker turns. It lays every window onto one global frame grid, decides per frame
// how many speakers talk and which clusters they are, turns runs of frames into segments, merges
// a speaker's turns across short gaps, drops short turns and, when asked, removes overlaps. It
// also averages each speaker's turn embeddings into the result's speaker database. Cluster k is
// named "S" + (k + 1). Runs synchronously; logs only the speaker-count histogram and the zero-vote
// decisions.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Diarizer/Core/DiarizerTypes.h"
#include "Diarizer/Offline/Core/OfflineDiarizerConfig.h"
#include "Diarizer/Offline/Core/OfflineDiarizerTypes.h"
#include "Diarizer/Offline/Utils/ZeroVoteReembedder.h"
#include "Shared/AppLogger.h"

namespace sonarelle {

struct OfflineReconstruction {
  // The embedding of [start, end) seconds of the recording, or nothing when it cannot be made.
  using SpanEmbedder = std::function<std::optional<std::vector<float>>(double, double)>;

  OfflineReconstruction(OfflineDiarizerConfig config, AppLogger logger)
      : config(std::move(config)), logger(std::move(logger)) {}

  // hardClusters[window][local speaker] is a cluster index; one outside the centroid list (−2)
  // means the speaker has no cluster, which still counts towards its frames' speaker count.
  // Without centroids there is one cluster slot, "S1", with an empty embedding. `spanEmbedder`
  // re-embeds zero-vote runs when zeroVoteReembed is enabled. Degenerate segmentation (no
  // windows or frames, a frame duration that is not positive, offsets that are not finite, a grid
  // beyond 2^40 frames) gives no segments. Segments come sorted by start, end, then speaker id.
  std::vector<TimedSpeakerSegment> buildSegments(const SegmentationOutput& segmentation,
                                                 const std::vector<std::vector<int>>& hardClusters,
                                                 const std::vector<std::vector<double>>& centroids,
                                                 const SpanEmbedder& spanEmbedder) const;

  // Each speaker's mean segment embedding (every segment counts once, not normalised). A segment
  // whose embedding is longer than the speaker's first one adds only the first one's length; a
  // shorter one adds nothing past its end.
  std::map<std::string, std::vector<float>> buildSpeakerDatabase(
      const std::vector<TimedSpeakerSegment>& segments) const;

  OfflineDiarizerConfig config;
  AppLogger logger;

 private:
  struct Accumulator {
    double start;
    double end;
    double scoreSum;
    int frameCount;
  };

  // The cluster each zero-vote run is re-assigned to, for the runs whose re-embedding worked.
  std::vector<std::pair<ZeroVoteReembedder::FrameRun, int>> zeroVoteAssignments(
      const std::vector<int>& speakerCountPerFrame, const std::vector<double>& activationSums,
      int clusterCount, double frameDuration, const std::vector<std::vector<double>>& centroids,
      const SpanEmbedder& spanEmbedder) const;
  std::vector<TimedSpeakerSegment> mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                 double gapThreshold) const;
  std::vector<TimedSpeakerSegment> sanitize(std::vector<TimedSpeakerSegment> segments) const;
  std::vector<TimedSpeakerSegment> excludeOverlaps(
      const std::vector<TimedSpeakerSegment>& segments) const;
};

}  // namespace sonarelle
