// UnifiedStreamingWindower plans the windows of the streaming unified recogniser over a growing
// stream: each window ends one chunk after the one before (the first as soon as a chunk and its
// right context are there) and starts up to a full encoder window earlier, on a frame boundary.
// A window holds back its right-context frames from decoding, except the final one, which the
// finish plans over whatever audio is left. A value; the recogniser owns one.
#pragma once

#include <cstdint>
#include <optional>

#include "ASR/Parakeet/Unified/UnifiedConfig.h"

namespace sonarelle {

struct UnifiedStreamingWindower {
  struct WindowPlan {
    std::int64_t startSample = 0;  // global, a multiple of frameSamples
    std::int64_t endSample = 0;    // global, one past the last sample
    std::int64_t startFrame = 0;   // startSample / frameSamples
    int heldRightFrames = 0;       // trailing frames not decoded: rightFrames, 0 for the final window
    friend bool operator==(const WindowPlan&, const WindowPlan&) = default;
  };

  explicit UnifiedStreamingWindower(const UnifiedConfig& config) : config(config) {}

  // The next window over `totalSamples` received samples, or none. A final plan takes whatever
  // is left (at least one sample) and ends planning until the fields are reset.
  std::optional<WindowPlan> nextWindow(std::int64_t totalSamples, bool isFinal);

  UnifiedConfig config;
  std::int64_t consumedSamples = 0;  // where the last planned window ended
  std::int64_t decodedFrames = 0;    // global frame up to which frames were decoded
  bool finalFlushEmitted = false;
};

}  // namespace sonarelle
