// NemotronTranscribeLiteSpeakers turns the diarizer's speaker activity (frame-major, one value
// per speaker per 10 ms frame) into one speaker label per recognised word: averaged down to 80 ms
// encoder frames, aligned to the recogniser's frame count, rarely active speakers silenced, and
// each word given the most active speaker at the nearest frame within 12 frames of its start.
#pragma once

#include <vector>

#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteWord.h"

namespace sonarelle::NemotronTranscribeLiteSpeakers {

// Means of groups of `factor` frames (the last group may be shorter): (frames + factor − 1) /
// factor frames.
std::vector<float> downsample(const std::vector<float>& values, int frames, int speakers, int factor);
// Exactly `frames` frames: the first ones, or the values with their last frame repeated; zeros
// when there is no frame.
std::vector<float> align(const std::vector<float>& values, int speakers, int frames);
// Zeros every speaker whose value is above `threshold` in fewer than `minFrames` frames.
std::vector<float> dropShortSpeakers(std::vector<float> values, int speakers, float threshold, int minFrames);
// One label per word. Each word looks at its start's encoder frame (clamped to the last), then
// one frame earlier and one later, out to 12 frames each side; the first frame with a speaker
// above 0.5 gives the largest of them (the lowest index on ties). Without one the word keeps the
// previous word's label (0 for the first); without any frame every word gets 0.
std::vector<int> speakers(const std::vector<NemotronTranscribeLiteWord>& words, const std::vector<float>& probabilities,
                          int diarizerFrames, int encoderFrames, int speakers);

}  // namespace sonarelle::NemotronTranscribeLiteSpeakers
