/*
 * Turns two segment lists into frame-by-frame activity grids and counts how far they disagree.
 * SpeakerIndex numbers the labels of each list, and ActivityGrid uses those numbers as columns, so
 * a grid must be built from the same list as its index. compute first pairs hypothesis with
 * reference speakers by their shared frames, and only then counts errors on the frames that
 * collarMask leaves set. Counting happens in whole frames and is converted to seconds at the end.
 */
#include "Diarizer/DiarizationDER.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "Diarizer/HungarianAssignment.h"

namespace sonarelle::DiarizationDER {
namespace {

// Speakers numbered by first appearance, with the label of each number.
struct SpeakerIndex {
  std::unordered_map<std::string, size_t> numbers;
  std::vector<std::string> labels;

  explicit SpeakerIndex(const std::vector<DERSpeakerSegment>& segments) {
    for (const DERSpeakerSegment& segment : segments) {
      // labels.size() is read before the push, so a new label gets the number of the position it
      // is about to take. A repeated label fails to insert and keeps its first number.
      if (numbers.emplace(segment.speaker, labels.size()).second) {
        labels.push_back(segment.speaker);
      }
    }
  }
};

// A frame-major grid of activity flags, frames × speakers.
struct ActivityGrid {
  size_t speakers;
  std::vector<std::uint8_t> active;

  // active is sized from speakers, so speakers has to be declared, and thereby initialised, before
  // it.
  ActivityGrid(const std::vector<DERSpeakerSegment>& segments, const SpeakerIndex& index,
               std::int64_t frameCount, double frameStep)
      : speakers(index.labels.size()), active(static_cast<size_t>(frameCount) * speakers, 0) {
    for (const DERSpeakerSegment& segment : segments) {
      // Written as a negation so that a NaN time, for which each comparison is false, is skipped
      // too.
      if (!(segment.start < segment.end)) continue;
      // The nearest frame, an exact half rounding down.
      const auto first = static_cast<std::int64_t>(std::ceil(segment.start / frameStep - 0.5));
      // The end is exclusive. With a 0.5 s step, a segment from 1.0 to 2.25 s gives first =
      // ceil(1.5) = 2 and end = ceil(4.0) = 4, so frames 2 and 3 are set. A segment much shorter
      // than a frame can set none.
      const auto end = static_cast<std::int64_t>(std::ceil(segment.end / frameStep - 0.5));
      const size_t speaker = index.numbers.at(segment.speaker);
      for (std::int64_t f = std::max<std::int64_t>(first, 0); f < std::min(end, frameCount); ++f) {
        active[static_cast<size_t>(f) * speakers + speaker] = 1;
      }
    }
  }

  bool isActive(size_t frame, size_t speaker) const {
    return active[frame * speakers + speaker] != 0;
  }
};

// One flag per frame, cleared inside the collar around every reference boundary.
std::vector<std::uint8_t> collarMask(const std::vector<DERSpeakerSegment>& ref,
                                     std::int64_t numFrames, double frameStep, double collar) {
  std::vector<std::uint8_t> mask(static_cast<size_t>(numFrames), 1);
  // A zero collar has to leave here: the outward rounding below would still clear a frame around a
  // boundary that falls inside one, such as frame 2 for 1.1 s at a 0.5 s step.
  if (collar <= 0) return mask;
  auto clear = [&](double boundary) {
    // Rounds outward, so a frame the collar only partly covers is cleared as well. With a step and
    // a collar of 0.5 s, a boundary at 1.0 s spans 1.5 to 2.5 frames and clears frames 1 and 2.
    const auto from = static_cast<std::int64_t>(std::floor((boundary - collar / 2) / frameStep));
    const auto to = static_cast<std::int64_t>(std::ceil((boundary + collar / 2) / frameStep));
    for (std::int64_t f = std::max<std::int64_t>(from, 0); f < std::min(to, numFrames); ++f) {
      mask[static_cast<size_t>(f)] = 0;
    }
  };
  for (const DERSpeakerSegment& segment : ref) {
    if (!(segment.start < segment.end)) continue;
    clear(segment.start);
    clear(segment.end);
  }
  return mask;
}

}  // namespace

DERResult compute(const std::vector<DERSpeakerSegment>& ref,
                  const std::vector<DERSpeakerSegment>& hyp, double frameStep, double collar) {
  assert(frameStep > 0 && "frame step must be positive");
  assert(collar >= 0 && "collar must not be negative");
  const SpeakerIndex refSpeakers(ref);
  const SpeakerIndex hypSpeakers(hyp);
  const size_t n = refSpeakers.labels.size();
  const size_t m = hypSpeakers.labels.size();
  // Only when both sides lack labels is there nothing to do. With one side empty the counting
  // still runs and yields pure miss or pure false alarm.
  if (n == 0 && m == 0) return {};

  double maxEnd = 0;
  for (const auto* segments : {&ref, &hyp}) {
    for (const DERSpeakerSegment& segment : *segments) maxEnd = std::max(maxEnd, segment.end);
  }
  // The extra frame keeps the count at 1 or more even when no segment ends after time 0.
  const auto frameCount = static_cast<std::int64_t>(std::ceil(maxEnd / frameStep)) + 1;
  const ActivityGrid refGrid(ref, refSpeakers, frameCount, frameStep);
  const ActivityGrid hypGrid(hyp, hypSpeakers, frameCount, frameStep);
  const auto frames = static_cast<size_t>(frameCount);

  // overlap[h][r]: frames on which both are active, collar or not.
  std::vector<std::int64_t> overlap(m * n, 0);
  for (size_t f = 0; f < frames; ++f) {
    for (size_t h = 0; h < m; ++h) {
      if (!hypGrid.isActive(f, h)) continue;
      for (size_t r = 0; r < n; ++r) {
        if (refGrid.isActive(f, r)) ++overlap[h * n + r];
      }
    }
  }

  // Maximal total overlap as a minimal cost; padding cells cost as much as a pair without overlap.
  const size_t side = std::max(n, m);
  const std::int64_t maxOverlap =
      overlap.empty() ? 0 : *std::max_element(overlap.begin(), overlap.end());
  // The solver minimises, so each overlap is subtracted from the largest one, which also keeps
  // costs from going negative. Overlaps of 5 and 3 cost 0 and 2, and a padding cell costs 5.
  // Padding makes the matrix square when the speaker counts differ.
  std::vector<std::int64_t> cost(side * side, maxOverlap);
  for (size_t h = 0; h < m; ++h) {
    for (size_t r = 0; r < n; ++r) cost[h * side + r] = maxOverlap - overlap[h * n + r];
  }
  const std::vector<std::int64_t> solution =
      HungarianAssignment::solve(cost, static_cast<std::int64_t>(side));
  std::vector<std::int64_t> hypToRef(m, -1);
  for (size_t h = 0; h < m; ++h) {
    const std::int64_t r = solution[h];
    // A column from n upwards is padding, and a pair without common frames was matched only to
    // complete the assignment. Both leave the speaker at -1, so its speech can never count as
    // correct.
    if (r >= 0 && static_cast<size_t>(r) < n && overlap[h * n + static_cast<size_t>(r)] > 0) {
      hypToRef[h] = r;
    }
  }

  const std::vector<std::uint8_t> mask = collarMask(ref, frameCount, frameStep, collar);
  std::int64_t missFrames = 0;
  std::int64_t falseAlarmFrames = 0;
  std::int64_t confusionFrames = 0;
  std::int64_t refFrames = 0;
  for (size_t f = 0; f < frames; ++f) {
    if (!mask[f]) continue;
    std::int64_t refActive = 0;
    for (size_t r = 0; r < n; ++r) refActive += refGrid.isActive(f, r);
    std::int64_t hypActive = 0;
    std::int64_t correct = 0;
    for (size_t h = 0; h < m; ++h) {
      if (!hypGrid.isActive(f, h)) continue;
      ++hypActive;
      if (hypToRef[h] >= 0 && refGrid.isActive(f, static_cast<size_t>(hypToRef[h]))) ++correct;
    }
    // With two reference speakers and one hypothesis speaker active, the frame adds one miss. The
    // remaining min(2, 1) = 1 is confusion unless that hypothesis speaker is mapped to one of the
    // two active ones.
    missFrames += std::max<std::int64_t>(refActive - hypActive, 0);
    falseAlarmFrames += std::max<std::int64_t>(hypActive - refActive, 0);
    confusionFrames += std::min(refActive, hypActive) - correct;
    refFrames += refActive;
  }

  DERResult result;
  result.confusion = static_cast<double>(confusionFrames) * frameStep;
  result.falseAlarm = static_cast<double>(falseAlarmFrames) * frameStep;
  result.miss = static_cast<double>(missFrames) * frameStep;
  result.totalRefSpeech = static_cast<double>(refFrames) * frameStep;
  // Without scored reference speech the rate stays 0, even if falseAlarm is positive.
  if (result.totalRefSpeech > 0) {
    result.der = (result.confusion + (result.falseAlarm + result.miss)) / result.totalRefSpeech;
  }
  for (size_t h = 0; h < m; ++h) {
    if (hypToRef[h] < 0) continue;
    result.mapping[hypSpeakers.labels[h]] = refSpeakers.labels[static_cast<size_t>(hypToRef[h])];
  }
  return result;
}

}  // namespace sonarelle::DiarizationDER
