// EchoCancellationAligner pairs the microphone stream with the system-audio stream for the echo
// canceller. Both arrive as chunks of any size, stamped with their arrival time; the aligner cuts
// each stream into 10 ms frames of 882 bytes, dates every frame, and runs each microphone frame
// through the canceller together with a reference frame dated within 10 ms of it. A microphone
// frame that finds no partner leaves unprocessed, so the microphone stream never waits for a
// reference longer than the backlog allows.
//
// Both operations hold the aligner's lock from start to end, the calls into the canceller
// included, so the canceller's own lock is always taken inside this one.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "AudioCapture/AudioBytes.h"

namespace sablewick {

class EchoCanceller;

class EchoCancellationAligner {
 public:
  // Frames are fixed for the Engine audio frame format; `sampleRate` is taken for the session's
  // call and not used. Backlogs are in milliseconds (150 and 500 in the engine).
  EchoCancellationAligner(std::shared_ptr<EchoCanceller> echoCanceller, int sampleRate,
                          double maxMicBacklogMs, double maxReferenceBacklogMs);

  // Takes a system-audio chunk that arrived at `atMs` (monotonic milliseconds). Keeps at most the
  // newest 500 ms of frames; the canceller is not called.
  void pushReference(const Bytes& chunk, double atMs);
  // Takes a microphone chunk and returns the frames that leave now, in microphone order: a whole
  // number of 882-byte frames, possibly none.
  Bytes pushMicrophone(const Bytes& chunk, double atMs);

 private:
  struct Frame {
    double ts;   // time of the first sample, monotonic milliseconds
    Bytes data;  // exactly one frame
  };

  // Cuts `chunk` into `frames`, continuing or replacing the stream's remainder.
  void cut(std::deque<Frame>& frames, Bytes& remainder, double& remainderTs, const Bytes& chunk,
           double atMs) const;
  Bytes drain();

  const std::shared_ptr<EchoCanceller> aec_;
  const std::size_t frameBytes_ = 882;
  const double frameMs_ = 10.0;
  const double gapToleranceMs_ = 30.0;
  const double maxMicBacklogMs_;
  const double maxReferenceBacklogMs_;
  std::mutex lock_;
  std::deque<Frame> refFrames_;  // oldest first
  std::deque<Frame> micFrames_;
  Bytes refRemainder_;  // fewer than one frame
  double refRemainderTs_ = 0;
  Bytes micRemainder_;
  double micRemainderTs_ = 0;
};

}  // namespace sablewick
