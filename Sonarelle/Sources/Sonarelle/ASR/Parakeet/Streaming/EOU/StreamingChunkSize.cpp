/*
 * Maps each chunking case to fixed numbers and names through switches, and derives the mel frame
 * count and the duration from the window length.
 */
#include "ASR/Parakeet/Streaming/EOU/StreamingChunkSize.h"

namespace sonarelle {

int StreamingChunkSize::chunkSamples() const {
  switch (value_) {
    case ms160: return 2560;
    case ms320: return 10080;
    case ms1280: return 20480;
  }
  return 0;
}

// The window less this advance is what neighbouring chunks share: 1280 samples for ms160, 4960 for
// ms320 and none for ms1280.
int StreamingChunkSize::shiftSamples() const {
  switch (value_) {
    case ms160: return 1280;
    case ms320: return 5120;
    case ms1280: return 20480;
  }
  return 0;
}

// Integer arithmetic gives 17, 64 and 129 frames for the three cases.
int StreamingChunkSize::melFrames() const { return chunkSamples() / 160 + 1; }

int StreamingChunkSize::validOutputLen() const {
  switch (value_) {
    case ms160: return 2;
    case ms320: return 4;
    case ms1280: return 16;
  }
  return 0;
}

int StreamingChunkSize::preCacheSize() const { return value_ == ms320 ? 9 : 16; }

// There are 16 samples per millisecond at 16 kHz.
int StreamingChunkSize::durationMs() const { return chunkSamples() / 16; }

std::string StreamingChunkSize::modelSubdirectory() const {
  switch (value_) {
    case ms160: return "160ms";
    case ms320: return "320ms";
    case ms1280: return "1280ms";
  }
  return {};
}

Repo StreamingChunkSize::repo() const {
  switch (value_) {
    case ms160: return Repo::parakeetEou160;
    case ms320: return Repo::parakeetEou320;
    case ms1280: return Repo::parakeetEou1280;
  }
  return Repo::parakeetEou160;
}

}  // namespace sonarelle
