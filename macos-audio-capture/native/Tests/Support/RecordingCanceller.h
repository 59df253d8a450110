// An echo canceller for tests that records every call as text: "R7" a reference frame filled
// with 7, "D-3" a delay, "P2" a microphone frame filled with 2. Processed frames come back with
// every byte plus 100. Calls may come from several threads; read `calls()` once they are done.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "AudioCapture/EchoCanceller.h"

namespace sablewick::testing {

class RecordingCanceller : public EchoCanceller {
 public:
  void feedReference(const Bytes& frame) override { record(std::string("R") + fill(frame)); }
  void setStreamDelay(int ms) override { record(std::string("D") + std::to_string(ms)); }
  Bytes processCapture(const Bytes& frame) override {
    record(std::string("P") + fill(frame));
    Bytes processed = frame;
    for (auto& byte : processed) byte = static_cast<std::uint8_t>(byte + 100);
    return processed;
  }

  static std::string fill(const Bytes& frame) {
    for (auto byte : frame) {
      if (byte != frame[0]) return "mixed";
    }
    return std::to_string(frame[0]);
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace sablewick::testing
