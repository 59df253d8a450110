// SystemAudioCapturing records what the machine plays and hands each converted chunk to a
// handler on its own queue.
#pragma once

#include "AudioCapture/AudioBytes.h"

namespace sablewick {

class SystemAudioCapturing {
 public:
  virtual ~SystemAudioCapturing() = default;

  // Starts capturing; throws the error that kept it from starting. While capturing, a further
  // call changes nothing.
  virtual void start(AudioDataHandler onAudioData) = 0;
  // Stops capturing and removes whatever a start made, also after a start that failed part-way.
  virtual void stop() = 0;
};

}  // namespace sablewick
