// EchoCanceller removes from microphone frames the echo of what the machine played. Frames are
// 10 ms of Engine audio (882 bytes). For each microphone frame the caller feeds the reference
// frame recorded with it, sets the delay between the two, then processes the microphone frame.
#pragma once

#include "AudioCapture/AudioBytes.h"

namespace sablewick {

class EchoCanceller {
 public:
  virtual ~EchoCanceller() = default;

  // Feeds one reference frame, what the machine played.
  virtual void feedReference(const Bytes& frame) = 0;
  // The delay in milliseconds from the reference frame to the microphone frame.
  virtual void setStreamDelay(int ms) = 0;
  // The microphone frame with the echo removed, of the same length.
  virtual Bytes processCapture(const Bytes& frame) = 0;
};

}  // namespace sablewick
