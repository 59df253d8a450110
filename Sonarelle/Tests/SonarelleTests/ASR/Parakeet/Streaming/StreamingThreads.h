// The thread pattern of the streaming engines' ThreadSanitizer tests: a capture thread appending
// audio, a processing thread that processes until the capture ends and once more after, and a
// reader that polls the engine meanwhile.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "ASR/Parakeet/Streaming/StreamingAsrManager.h"

namespace sonarelle::testing {

inline void runCaptureProcessingAndReader(StreamingAsrManager& engine, const std::function<void()>& capture,
                                          const std::function<void()>& read) {
  std::atomic<bool> capturing = true;
  std::thread capturer([&] {
    capture();
    capturing = false;
  });
  std::thread processing([&] {
    while (capturing) engine.processBufferedAudio();
    engine.processBufferedAudio();
  });
  std::thread reader([&] {
    while (capturing) {
      (void)engine.getPartialTranscript();
      read();
    }
  });
  capturer.join();
  processing.join();
  reader.join();
}

}  // namespace sonarelle::testing
