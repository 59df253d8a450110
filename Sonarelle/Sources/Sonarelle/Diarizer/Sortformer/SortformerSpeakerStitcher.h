// SortformerSpeakerStitcher matches the speaker slots of one diarization window to those of the
// running result. An end-to-end diarizer numbers its slots afresh in every window, so before a
// window is merged its slots must be renamed after the running result's; the match comes from
// the two sets of probabilities over the frames both cover. Without state; safe from any thread.
#pragma once

#include <span>
#include <vector>

namespace sonarelle::SortformerSpeakerStitcher {

// alignment returns, for each window slot w, the running-result slot it maps to: always a
// permutation of 0 … numSpeakers − 1 (empty for no slots). `global` (the running result) and
// `window` hold the same `frames` frames, frame-major: frame f of slot s at f × numSpeakers + s.
// The permutation maximises the summed products of matched slots' probabilities over all
// numSpeakers! candidates; ties keep the candidate visited first, and the identity is visited
// first, so a window without information keeps its own order. `frames` below 1, or an input
// shorter than frames × numSpeakers, gives the identity.
std::vector<int> alignment(std::span<const float> global, std::span<const float> window,
                           int frames, int numSpeakers);

}  // namespace sonarelle::SortformerSpeakerStitcher
