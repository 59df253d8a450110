// WebRTCAEC3Bridge is the engine's echo canceller over one instance of the aec3_* wrapper. When
// the instance cannot be made, it passes every frame through unchanged. Its adaptive state lasts
// as long as the bridge: nothing resets it between capture sessions.
#pragma once

#include "AudioCapture/EchoCanceller.h"

struct AEC3Instance;

namespace sablewick {

class WebRTCAEC3Bridge : public EchoCanceller {
 public:
  // Makes the wrapper instance and logs the outcome under "WebRTCAEC3".
  WebRTCAEC3Bridge(int sampleRate, int channels, int nsLevel);
  ~WebRTCAEC3Bridge() override;
  WebRTCAEC3Bridge(const WebRTCAEC3Bridge&) = delete;
  WebRTCAEC3Bridge& operator=(const WebRTCAEC3Bridge&) = delete;

  // Samples are the frame's bytes taken two at a time; an odd last byte is not a sample.
  void feedReference(const Bytes& frame) override;
  // Negative delays count as 0.
  void setStreamDelay(int ms) override;
  Bytes processCapture(const Bytes& frame) override;

  bool isPassThrough() const { return handle_ == nullptr; }

 private:
  AEC3Instance* handle_ = nullptr;
};

}  // namespace sablewick
