// The audio processing instance over the webrtc-audio-processing library installed on this
// platform (0.3). Its full-band echo canceller stands in for the newer canceller the
// configuration names; see WebRTCAudioProcessing.cpp for how each member is mapped.
#pragma once

#include <memory>

#include "AEC/AudioProcessing.h"

namespace sablewick::aec {

// The instance for `config`, or null when the library cannot make or configure it.
std::shared_ptr<AudioProcessing> makeWebRTCAudioProcessing(const AudioProcessing::Config& config);

}  // namespace sablewick::aec
