// Test audio for the Sortformer fixture model: four "voices", each a chord of twelve sines
// inside one mel band group, so the fixture model hears voice k in slot k and nothing in the
// others; outside every stretch the audio is exact silence.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sonarelle::testing {

inline constexpr int kVoiceCount = 4;

// One voice sounding from `start` to `end` seconds.
struct VoiceStretch {
  int voice = 0;  // 0 … 3: the band group and the slot it activates
  double start = 0;
  double end = 0;
};

// voiceAudio returns `seconds` of 16 kHz samples (rounded to whole samples) holding the
// stretches; overlapping stretches add up.
std::vector<float> voiceAudio(double seconds, const std::vector<VoiceStretch>& stretches);

// addVoice adds voice `voice` to `samples`, which hold the recording from sample `firstSample`
// on; the voice's phase follows the recording's sample index, as in voiceAudio.
void addVoice(std::span<float> samples, int voice, std::int64_t firstSample);

// The model frame (80 ms) in which second `seconds` falls, rounded to the nearest frame edge.
int frameAt(double seconds);

}  // namespace sonarelle::testing
