// Test audio for the LS-EEND fixture model: two "voices", each a chord with one sine at the
// centre of every mel band of its band group, over a faint noise floor (so the log-mel values
// of silence are the noise's, not the transform's floor). The fixture hears voice k in slot k
// whenever it is louder than the stretch before it.
#pragma once

#include <vector>

namespace sonarelle::testing {

struct LSEENDVoiceStretch {
  int voice = 0;  // 0 or 1: the band group and the slot it lights
  double start = 0;  // seconds
  double end = 0;
};

// `seconds` of audio at `sampleRate` (8000, the fixture's rate, or any other: the voices keep
// their frequencies) holding the stretches over the noise floor; the same arguments give the
// same samples.
std::vector<float> lseendVoiceAudio(double seconds, const std::vector<LSEENDVoiceStretch>& stretches,
                                    double sampleRate = 8000);

}  // namespace sonarelle::testing
