/*
 * Labels words with speakers by bringing the diarizer's activity onto the recogniser's frame grid
 * and searching it around each word. speakers() drives the rest: downsample, align and
 * dropShortSpeakers each hand their table to the next step, and candidateAt reads the final one.
 * Tables are frame-major, so speaker s at frame f sits at f × speakers + s. No state survives a
 * call.
 */
#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteSpeakers.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>

#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteConfig.h"

namespace sonarelle::NemotronTranscribeLiteSpeakers {

namespace {

namespace Config = NemotronTranscribeLiteConfig;

// The speaker with the largest value above the threshold at `frame`; the lowest index on ties.
std::optional<int> candidateAt(const std::vector<float>& act, int frame, int speakers) {
  std::optional<int> best;
  const float* row = act.data() + static_cast<std::size_t>(frame) * speakers;
  for (int s = 0; s < speakers; ++s) {
    if (row[s] <= Config::speakerActivityThreshold) continue;
    if (!best || row[s] > row[*best]) best = s;
  }
  return best;
}

}  // namespace

std::vector<float> downsample(const std::vector<float>& values, int frames, int speakers, int factor) {
  // Rounds up: 10 frames with a factor of 8 make (10 + 7) / 8 = 2 groups, of 8 and 2 frames.
  const int groups = (frames + factor - 1) / factor;
  std::vector<float> output(static_cast<std::size_t>(std::max(groups, 0)) * speakers, 0.0f);
  for (int i = 0; i < groups; ++i) {
    const int begin = i * factor;
    const int end = std::min(frames, begin + factor);
    for (int s = 0; s < speakers; ++s) {
      float sum = 0;
      for (int f = begin; f < end; ++f) sum += values[static_cast<std::size_t>(f) * speakers + s];
      // Divides by the group's real length, so a short last group is not pulled towards 0.
      output[static_cast<std::size_t>(i) * speakers + s] = sum / static_cast<float>(end - begin);
    }
  }
  return output;
}

std::vector<float> align(const std::vector<float>& values, int speakers, int frames) {
  const std::size_t width = static_cast<std::size_t>(speakers);
  const std::size_t have = values.size() / width;
  const std::size_t want = static_cast<std::size_t>(std::max(frames, 0));
  if (have == 0) return std::vector<float>(want * width, 0.0f);
  if (have >= want) return std::vector<float>(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(want * width));
  std::vector<float> output(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(have * width));
  output.reserve(want * width);
  const std::vector<float> last(values.begin() + static_cast<std::ptrdiff_t>((have - 1) * width),
                                values.begin() + static_cast<std::ptrdiff_t>(have * width));
  // With 3 frames present and 5 wanted, frame 2 is appended twice.
  for (std::size_t f = have; f < want; ++f) output.insert(output.end(), last.begin(), last.end());
  return output;
}

std::vector<float> dropShortSpeakers(std::vector<float> values, int speakers, float threshold, int minFrames) {
  const std::size_t width = static_cast<std::size_t>(speakers);
  const std::size_t frames = values.size() / width;
  for (std::size_t s = 0; s < width; ++s) {
    int active = 0;
    // The same strict test as in candidateAt, so a speaker zeroed here cannot be picked there at
    // the 0.5 threshold.
    for (std::size_t f = 0; f < frames; ++f) active += values[f * width + s] > threshold ? 1 : 0;
    if (active >= minFrames) continue;
    for (std::size_t f = 0; f < frames; ++f) values[f * width + s] = 0;
  }
  return values;
}

std::vector<int> speakers(const std::vector<NemotronTranscribeLiteWord>& words, const std::vector<float>& probabilities,
                          int diarizerFrames, int encoderFrames, int speakers) {
  // Averaging comes first because encoderFrames counts 80 ms frames. Dropping comes last, so
  // minSpeakerFrames is counted on that grid and over the recogniser's length, repeated frames
  // included.
  const std::vector<float> act = dropShortSpeakers(
      align(downsample(probabilities, diarizerFrames, speakers, Config::stack), speakers, encoderFrames), speakers,
      Config::speakerActivityThreshold, Config::minSpeakerFrames);
  const int frames = static_cast<int>(act.size() / static_cast<std::size_t>(speakers));
  // Without this return the clamp below would still give centre 0, and candidateAt would read from
  // an empty table.
  if (frames < 1) return std::vector<int>(words.size(), 0);

  std::vector<int> labels;
  labels.reserve(words.size());
  int previous = 0;
  for (const NemotronTranscribeLiteWord& word : words) {
    // Clamped in double first: a start far past the end must not overflow the conversion.
    const double position = std::min(static_cast<double>(frames - 1), std::trunc(word.start / Config::encoderFrameSeconds));
    // A start of 1.0 s gives 1.0 / 0.08 = 12.5 and so frame 12; a negative start gives frame 0.
    const int centre = static_cast<int>(std::max(position, 0.0));
    std::optional<int> label;
    // From centre 12 the order is 12, 11, 13, 10, 14 and so on, so at equal distance the earlier
    // frame wins.
    for (int k = 0; k <= Config::speakerSearchFrames && !label; ++k) {
      if (centre - k >= 0) label = candidateAt(act, centre - k, speakers);
      if (!label && centre + k < frames) label = candidateAt(act, centre + k, speakers);
    }
    // Relies on words being in time order, since a word with no speaker nearby takes over the
    // label just given.
    previous = label.value_or(previous);
    labels.push_back(previous);
  }
  return labels;
}

}  // namespace sonarelle::NemotronTranscribeLiteSpeakers
