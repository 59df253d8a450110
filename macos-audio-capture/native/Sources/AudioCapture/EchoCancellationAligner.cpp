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
  cut(reference_, chunk, atMs);
  while (static_cast<double>(reference_.frames.size()) * frameMs_ > maxReferenceBacklogMs_) {
    reference_.frames.pop_front();
  }
}

Bytes EchoCancellationAligner::pushMicrophone(const Bytes& chunk, double atMs) {
  std::lock_guard lock(lock_);
  cut(microphone_, chunk, atMs);
  return drain();
}

void EchoCancellationAligner::cut(Stream& stream, const Bytes& chunk, double atMs) const {
  // The chunk ends at its arrival, so it started its own duration earlier.
  double start =
      atMs + (static_cast<double>(chunk.size()) / -static_cast<double>(frameBytes_)) * frameMs_;
  // A chunk starting within the tolerance continues the remainder; anything else (a later
  // start, or times that cannot be compared) starts a fresh frame grid.
  bool continues = !stream.remainder.empty() && start - stream.remainderTs <= gapToleranceMs_;
  double base = start;
  if (continues) {
    base = stream.remainderTs;
  } else {
    stream.remainder.clear();
  }
  Bytes buffer = std::move(stream.remainder);
  buffer.insert(buffer.end(), chunk.begin(), chunk.end());
  std::size_t frames = buffer.size() / frameBytes_;
  for (std::size_t j = 0; j < frames; ++j) {
    auto first = buffer.begin() + static_cast<std::ptrdiff_t>(j * frameBytes_);
    stream.frames.push_back({base + static_cast<double>(j) * frameMs_,
                             Bytes(first, first + static_cast<std::ptrdiff_t>(frameBytes_))});
  }
  stream.remainder.assign(buffer.begin() + static_cast<std::ptrdiff_t>(frames * frameBytes_),
                          buffer.end());
  stream.remainderTs = base + static_cast<double>(frames) * frameMs_;
}

Bytes EchoCancellationAligner::drain() {
  Bytes output;
  auto& micFrames = microphone_.frames;
  auto& refFrames = reference_.frames;
  while (!micFrames.empty() && !refFrames.empty()) {
    const Frame& m = micFrames.front();
    const Frame& r = refFrames.front();
    if (m.ts > r.ts + frameMs_) {
      // Too old for any microphone frame still waiting.
      refFrames.pop_front();
      continue;
    }
    if (r.ts > m.ts + frameMs_) {
      // No reference this early is left.
      append(output, m.data);
      micFrames.pop_front();
      continue;
    }
    Frame mic = std::move(micFrames.front());
    Frame ref = std::move(refFrames.front());
    micFrames.pop_front();
    refFrames.pop_front();
    aec_->feedReference(ref.data);
    aec_->setStreamDelay(roundedDelay(mic.ts, ref.ts));
    append(output, aec_->processCapture(mic.data));
  }
  while (static_cast<double>(micFrames.size()) * frameMs_ > maxMicBacklogMs_) {
    append(output, micFrames.front().data);
    micFrames.pop_front();
  }
  return output;
}

}  // namespace sablewick
