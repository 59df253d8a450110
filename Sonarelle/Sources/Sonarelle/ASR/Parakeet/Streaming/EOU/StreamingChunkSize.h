// StreamingChunkSize is the chunking of the end-of-utterance recogniser: the window handed to
// the encoder, how far it advances, and the encoder geometry of that window. ms320's window is
// 10,080 samples (630 ms) that advance by 320 ms.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "ModelNames/Repo.h"

namespace sonarelle {

class StreamingChunkSize {
 public:
  enum Case : std::uint8_t { ms160, ms320, ms1280 };

  constexpr StreamingChunkSize(Case value) : value_(value) {}
  constexpr operator Case() const { return value_; }
  static constexpr std::array<StreamingChunkSize, 3> allCases() { return {ms160, ms320, ms1280}; }

  int chunkSamples() const;    // 2560, 10080, 20480: the window
  int shiftSamples() const;    // 1280, 5120, 20480: its advance
  int melFrames() const;       // chunkSamples / 160 + 1
  int validOutputLen() const;  // 2, 4, 16 encoder frames decoded per chunk
  int preCacheSize() const;    // 16, 9, 16 mel frames of the pre-encode cache
  int durationMs() const;      // chunkSamples / 16: 160, 630, 1280
  std::string modelSubdirectory() const;  // "160ms", "320ms", "1280ms"
  Repo repo() const;

 private:
  Case value_;
};

}  // namespace sonarelle
