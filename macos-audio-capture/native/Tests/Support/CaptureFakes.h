// Stand-ins for the capture session's components: a microphone and a system-audio listener
// whose audio the test pushes, recording what the session asked of them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AudioCapture/MicrophoneCapturing.h"
#include "AudioCapture/SystemAudioCapturing.h"

namespace sablewick::testing {

class FakeMicrophone : public MicrophoneCapturing {
 public:
  void start(AudioDataHandler onAudioData) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(onAudioData);
    ++starts_;
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    handler_ = nullptr;
    ++stops_;
  }
  void setDeviceUID(std::optional<std::string> uid) override {
    std::lock_guard lock(mutex_);
    uid_ = std::move(uid);
  }

  // Hands `bytes` to the handler of the running start, if there is one.
  void push(const Bytes& bytes) {
    AudioDataHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    if (handler) handler(bytes);
  }
  int starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  int stops() const {
    std::lock_guard lock(mutex_);
    return stops_;
  }
  std::optional<std::string> uid() const {
    std::lock_guard lock(mutex_);
    return uid_;
  }

 private:
  mutable std::mutex mutex_;
  AudioDataHandler handler_;
  int starts_ = 0;
  int stops_ = 0;
  std::optional<std::string> uid_;
};

class FakeSystemAudio : public SystemAudioCapturing {
 public:
  // `failure`, when set, is thrown by start.
  explicit FakeSystemAudio(std::function<void()> failure = nullptr) : failure_(std::move(failure)) {}
  ~FakeSystemAudio() override { *released_ = true; }

  void start(AudioDataHandler onAudioData) override {
    if (failure_) failure_();
    std::lock_guard lock(mutex_);
    handler_ = std::move(onAudioData);
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    handler_ = nullptr;
    ++stops_;
  }

  void push(const Bytes& bytes) {
    AudioDataHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    if (handler) handler(bytes);
  }
  int stops() const {
    std::lock_guard lock(mutex_);
    return stops_;
  }
  // Set once the listener has been released.
  std::shared_ptr<bool> released() const { return released_; }

 private:
  std::function<void()> failure_;
  mutable std::mutex mutex_;
  AudioDataHandler handler_;
  int stops_ = 0;
  std::shared_ptr<bool> released_ = std::make_shared<bool>(false);
};

}  // namespace sablewick::testing
