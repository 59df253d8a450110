#include "AudioCapture/EchoCancellationAligner.h"

#include <cmath>

#include "AudioCapture/EchoCanceller.h"

namespace sablewick {

namespace {

void append(Bytes& output, const Bytes& frame) {
  output.insert(output.end(), frame.begin(), frame.end());
}

// The paired frames' distance in whole milliseconds, halves away from zero. Times that cannot be
// compared give 0.
int roundedDelay(double micTs, double refTs) {
  double delay = std::round(micTs - refTs);
  return std::isfinite(delay) ? static_cast<int>(delay) : 0;
}

}  // namespace

EchoCancellationAligner::EchoCancellationAligner(std::shared_ptr<EchoCanceller> echoCanceller,
                                                 int /*sampleRate*/, double maxMicBacklogMs,
                                                 double maxReferenceBacklogMs)
    : aec_(std::move(echoCanceller)),
      maxMicBacklogMs_(maxMicBacklogMs),
      maxReferenceBacklogMs_(maxReferenceBacklogMs) {}

void EchoCancellationAligner::pushReference(const Bytes& chunk, double atMs) {
  std::lock_guard lock(lock_);
  cut(refFrames_, refRemainder_, refRemainderTs_, chunk, atMs);
  while (static_cast<double>(refFrames_.size()) * frameMs_ > maxReferenceBacklogMs_) {
    refFrames_.pop_front();
  }
}

Bytes EchoCancellationAligner::pushMicrophone(const Bytes& chunk, double atMs) {
  std::lock_guard lock(lock_);
  cut(micFrames_, micRemainder_, micRemainderTs_, chunk, atMs);
  return drain();
}

void EchoCancellationAligner::cut(std::deque<Frame>& frames, Bytes& remainder, double& remainderTs,
                                  const Bytes& chunk, double atMs) const {
  // The chunk ends at its arrival, so it started its own duration earlier.
  double start =
      atMs + (static_cast<double>(chunk.size()) / -static_cast<double>(frameBytes_)) * frameMs_;
  // A chunk starting within the tolerance continues the remainder; anything else (a later
  // start, or times that cannot be compared) starts a fresh frame grid.
  bool continues = !remainder.empty() && start - remainderTs <= gapToleranceMs_;
  double base = start;
  if (continues) {
    base = remainderTs;
  } else {
    remainder.clear();
  }
  Bytes buffer = std::move(remainder);
  buffer.insert(buffer.end(), chunk.begin(), chunk.end());
  std::size_t count = buffer.size() / frameBytes_;
  for (std::size_t j = 0; j < count; ++j) {
    auto first = buffer.begin() + static_cast<std::ptrdiff_t>(j * frameBytes_);
    frames.push_back({base + static_cast<double>(j) * frameMs_,
                      Bytes(first, first + static_cast<std::ptrdiff_t>(frameBytes_))});
  }
  remainder.assign(buffer.begin() + static_cast<std::ptrdiff_t>(count * frameBytes_), buffer.end());
  remainderTs = base + static_cast<double>(count) * frameMs_;
}

Bytes EchoCancellationAligner::drain() {
  Bytes output;
  while (!micFrames_.empty() && !refFrames_.empty()) {
    const Frame& m = micFrames_.front();
    const Frame& r = refFrames_.front();
    if (m.ts > r.ts + frameMs_) {
      // Too old for any microphone frame still waiting.
      refFrames_.pop_front();
      continue;
    }
    if (r.ts > m.ts + frameMs_) {
      // No reference this early is left.
      append(output, m.data);
      micFrames_.pop_front();
      continue;
    }
    Frame mic = std::move(micFrames_.front());
    Frame ref = std::move(refFrames_.front());
    micFrames_.pop_front();
    refFrames_.pop_front();
    aec_->feedReference(ref.data);
    aec_->setStreamDelay(roundedDelay(mic.ts, ref.ts));
    append(output, aec_->processCapture(mic.data));
  }
  while (static_cast<double>(micFrames_.size()) * frameMs_ > maxMicBacklogMs_) {
    append(output, micFrames_.front().data);
    micFrames_.pop_front();
  }
  return output;
}

}  // namespace sablewick
