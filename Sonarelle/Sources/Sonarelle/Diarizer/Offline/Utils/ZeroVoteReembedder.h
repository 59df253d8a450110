// ZeroVoteReembedder finds the runs of frames where reconstruction counts one speaker but no
// cluster voted, and picks the centroid closest to a fresh embedding of such a run. Both
// operations are pure and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sonarelle::ZeroVoteReembedder {

// A half-open range [start, end) of global frame indices.
struct FrameRun {
  std::int64_t start = 0;
  std::int64_t end = 0;
  friend bool operator==(const FrameRun&, const FrameRun&) = default;
};

struct Assignment {
  int clusterIndex = 0;              // the chosen centroid
  std::vector<double> similarities;  // cosine similarity with every centroid, in centroid order
};

// The runs of zero-vote frames (speaker count exactly 1, every activation sum equal to 0; a NaN
// counts as a vote, an empty row as none) over the shorter of the two lists, ascending, that last
// at least minDurationSeconds. A frameDuration that is not positive gives none.
std::vector<FrameRun> detectRuns(const std::vector<int>& speakerCountPerFrame,
                                 const std::vector<std::vector<double>>& activationSums,
                                 double frameDuration, double minDurationSeconds);
// The same over activation sums held row-major, clusterCount (at least 1) to a frame.
std::vector<FrameRun> detectRuns(const std::vector<int>& speakerCountPerFrame,
                                 std::span<const double> activationSums, int clusterCount,
                                 double frameDuration, double minDurationSeconds);

// The centroid with the largest cosine similarity to `embedding` (the first of equal maxima).
// Nothing for an empty embedding or centroid list, a non-finite embedding value, a centroid of
// another length or a similarity that is not finite (a zero vector on either side).
std::optional<Assignment> assignment(const std::vector<double>& embedding,
                                     const std::vector<std::vector<double>>& centroids);

}  // namespace sonarelle::ZeroVoteReembedder
