// SilenceAwareFbank finds the filter-bank frames of a window that hold no signal at all, the
// zero padding past the end of a recording, so features can be re-centred on the frames that
// carry audio. Frames are 400 samples every 160 (25 ms every 10 ms at 16 kHz).
#pragma once

#include <span>
#include <vector>

namespace sonarelle::SilenceAwareFbank {

inline constexpr int frameLength = 400;  // samples
inline constexpr int frameShift = 160;   // samples

// silentFrames tells for each of frameCount frames whether every sample in it is exactly zero
// (negative zero included); a frame that lies past the end of the audio is silent too.
std::vector<bool> silentFrames(std::span<const float> audio, int frameCount);

}  // namespace sonarelle::SilenceAwareFbank
