/*
 * Turns arriving audio into overlapping mel chunks through two sliding buffers. appendAudio only
 * stores samples; nextChunk first has computeMel turn them into cached frames, then cuts a chunk
 * and drops what later chunks will not need. Positions count from the start of the stream, so a
 * buffer index is a position minus that buffer's start. Each call returns at most one chunk, so
 * callers repeat it until it returns nothing, and reset before another stream.
 */
#include "Diarizer/Nemotron3/Nemotron3StreamingFrontend.h"

#include <algorithm>
#include <utility>

namespace sonarelle {

namespace {

constexpr int kHop = 160;        // samples per mel frame
constexpr int kFFTSize = 512;    // samples per frame span
constexpr int kWindow = 400;     // samples
constexpr int kHalfSpan = kFFTSize / 2;
constexpr int kMelFeatures = Nemotron3Config::melFeatures;

std::size_t frameValues(int frames) {
  return static_cast<std::size_t>(frames) * static_cast<std::size_t>(kMelFeatures);
}

}  // namespace

Nemotron3StreamingFrontend::Nemotron3StreamingFrontend(Nemotron3Config config)
    : config_(std::move(config)), mel_(makeCalculator()) {}

AudioMelSpectrogram Nemotron3StreamingFrontend::makeCalculator() {
  // Pre-emphasis is applied by computeFrames, across piece boundaries, so the calculator takes
  // none.
  return AudioMelSpectrogram(Nemotron3Config::sampleRate, kMelFeatures, kFFTSize, kHop, kWindow, 0.0f, 1);
}

void Nemotron3StreamingFrontend::computeFrames(AudioMelSpectrogram& mel,
                                               std::span<const float> samples,
                                               std::int64_t samplesStart,
                                               std::int64_t streamLength, std::int64_t first,
                                               std::int64_t count, float* destination) {
  if (count <= 0) return;
  // Negative for the first frames: frame 0 starts at −256 and frame 2 at 64. Positions before the
  // stream keep the buffer's zeros.
  const std::int64_t bufferStart = kHop * first - kHalfSpan;  // stream index of buffer[0]
  // Neighbouring frames overlap, so each one after the first adds only a hop: 3 frames need 2 ·
  // 160 + 512 = 832 samples.
  std::vector<float> buffer(static_cast<std::size_t>((count - 1) * kHop + kFFTSize), 0.0f);
  const std::int64_t bufferEnd = bufferStart + static_cast<std::int64_t>(buffer.size());
  const std::int64_t fillEnd = std::min(bufferEnd, streamLength);
  const auto sample = [&](std::int64_t n) { return samples[static_cast<std::size_t>(n - samplesStart)]; };
  for (std::int64_t n = std::max<std::int64_t>(bufferStart, 0); n < fillEnd; ++n) {
    const float x = sample(n);
    // The stream's first sample has no predecessor and passes unchanged. Any other needs sample n
    // − 1, even when it lies before the first frame's span.
    buffer[static_cast<std::size_t>(n - bufferStart)] = n == 0 ? x : x - preemph * sample(n - 1);
  }
  const AudioMelSpectrogram::FlatResult frames = mel.computeFlatTransposed(
      buffer, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded, static_cast<int>(count));
  std::copy_n(frames.mel.begin(), frameValues(static_cast<int>(count)), destination);
}

void Nemotron3StreamingFrontend::appendAudio(std::span<const float> samples) {
  audio_.insert(audio_.end(), samples.begin(), samples.end());
  samplesReceived_ += static_cast<std::int64_t>(samples.size());
}

void Nemotron3StreamingFrontend::reset() {
  audio_.clear();
  melCache_.clear();
  audioStart_ = 0;
  samplesReceived_ = 0;
  melCacheStart_ = 0;
  melFramesComputed_ = 0;
  nextCoreMel_ = 0;
}

// After 1000 samples, frames 0 to 4 have their whole span, since frame 4 ends at 896, so the
// target is 5. When finishing, the target is (1000 + 112) / 160 + 1 = 7, the last frames being
// completed with zeros.
void Nemotron3StreamingFrontend::computeMel(bool final) {
  std::int64_t target = 0;
  if (final) {
    if (samplesReceived_ > 0) target = (samplesReceived_ + kFFTSize - kWindow) / kHop + 1;
  } else if (samplesReceived_ >= kHalfSpan) {
    target = (samplesReceived_ - kHalfSpan) / kHop + 1;
  }
  if (melFramesComputed_ >= target) return;

  const std::int64_t first = melFramesComputed_;
  const std::size_t cached = melCache_.size();
  // The cache must grow before its data pointer is taken, as resizing may move it.
  melCache_.resize(cached + frameValues(static_cast<int>(target - first)));
  computeFrames(mel_, audio_, audioStart_, samplesReceived_, first, target - first,
                melCache_.data() + cached);
  melFramesComputed_ = static_cast<int>(target);

  // Keep the sample before the next frame's span for its pre-emphasis.
  const std::int64_t keep =
      std::min(samplesReceived_, std::max<std::int64_t>(0, kHop * target - kHalfSpan - 1));
  if (audioStart_ < keep) {
    audio_.erase(audio_.begin(), audio_.begin() + (keep - audioStart_));
    audioStart_ = keep;
  }
}

std::optional<Nemotron3MelChunk> Nemotron3StreamingFrontend::nextChunk(bool final) {
  computeMel(final);
  const int lcMel = config_.chunkLeftContext * Nemotron3Config::subsamplingFactor;
  const int rcMel = config_.chunkRightContext * Nemotron3Config::subsamplingFactor;
  const int coreMel = config_.chunkLen * Nemotron3Config::subsamplingFactor;
  // A core of no frames would never move on.
  if (coreMel <= 0) return std::nullopt;
  const int coreEnd = nextCoreMel_ + coreMel;
  // While the stream runs, a chunk waits for its full right context; when finishing, a single
  // remaining core frame is enough.
  if (!final && melFramesComputed_ < coreEnd + rcMel) return std::nullopt;
  if (final && nextCoreMel_ >= melFramesComputed_) return std::nullopt;

  const int end = std::min(melFramesComputed_, coreEnd);
  // Contexts shrink at the stream's ends. With 8 left, 48 core and 16 right frames, a core
  // starting at 48 and 120 frames computed, the chunk runs from 40 to 112, which is 72 frames.
  const int rightOffset = std::min(melFramesComputed_ - end, rcMel);
  const int leftOffset = std::min(nextCoreMel_, lcMel);
  const int firstFrame = nextCoreMel_ - leftOffset;
  const int frames = end + rightOffset - firstFrame;

  Nemotron3MelChunk chunk;
  // The feature array has the full chunk size even for a short chunk; `length` tells how many
  // frames are real and the rest stay zero.
  chunk.features.assign(frameValues(config_.chunkMelFrames()), 0.0f);
  const auto from = melCache_.begin() + static_cast<std::ptrdiff_t>(frameValues(firstFrame - melCacheStart_));
  std::copy_n(from, std::min(frameValues(frames), chunk.features.size()), chunk.features.begin());
  chunk.length = frames;
  chunk.leftOffset = leftOffset;
  chunk.rightOffset = rightOffset;

  // Advances by the core alone, so the right context just handed out returns as core in the next
  // chunk.
  nextCoreMel_ = end;
  // Negative while less than a left context has passed, in which case nothing is erased.
  const int firstKept = end - lcMel;
  if (firstKept > melCacheStart_) {
    melCache_.erase(melCache_.begin(),
                    melCache_.begin() + static_cast<std::ptrdiff_t>(frameValues(firstKept - melCacheStart_)));
    melCacheStart_ = firstKept;
  }
  return chunk;
}

}  // namespace sonarelle
