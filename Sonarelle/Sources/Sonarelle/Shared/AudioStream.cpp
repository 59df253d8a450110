/*
 * Cuts a live stream of samples into chunks, overlapping when the skip is shorter than the chunk,
 * and gives each its start time. Platform buffers are resampled first; then writeContiguousSamples
 * aligns the stored samples with the batch's timestamp and appends it, inside one barrier of the
 * queue. deliverChunks then passes complete chunks to the bound callback, outside the queue; with
 * none bound they wait for readChunkIfAvailable. The buffer keeps the oldest sample first:
 * writeIndex_ is where the next sample goes, bufferStartTime_ is the stream time of index 0, and
 * forgetting samples moves both.
 */
#include "Shared/AudioStream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "MediaIO/AVAudioPCMBuffer.h"
#include "MediaIO/CMSampleBuffer.h"

namespace sonarelle {

namespace {

// Samples in `seconds` at `sampleRate`, rounded half away from zero; 0 when not a number.
std::int64_t samplesIn(double seconds, double sampleRate) {
  const double samples = std::round(seconds * sampleRate);
  return std::isnan(samples) ? 0 : static_cast<std::int64_t>(samples);
}

}  // namespace

AudioStreamError::AudioStreamError(Kind kind)
    : Error("Sonarelle.AudioStreamError", static_cast<long>(kind)), kind_(kind) {}

std::shared_ptr<const platform::Error> AudioStreamError::clone() const {
  return std::make_shared<AudioStreamError>(*this);
}

// Runs before the buffer is allocated, so bad settings throw first. A chunk of 2 s with a skip of
// 0.5 s at 16000 Hz gives 32000 and 8000 samples and a default capacity of 40000.
AudioStream::Geometry AudioStream::makeGeometry(double chunkDuration, std::optional<double> chunkSkip,
                                                double sampleRate,
                                                std::optional<double> bufferCapacitySeconds) {
  Geometry geometry;
  geometry.chunkSkip = chunkSkip.value_or(chunkDuration);
  geometry.chunkSize = samplesIn(chunkDuration, sampleRate);
  geometry.skipSize = samplesIn(geometry.chunkSkip, sampleRate);
  if (geometry.chunkSize < 1) throw AudioStreamError(AudioStreamError::Kind::invalidChunkDuration);
  // A skip below one sample would never advance, and one longer than the chunk would lose samples
  // between chunks.
  if (geometry.skipSize < 1 || geometry.skipSize > geometry.chunkSize) {
    throw AudioStreamError(AudioStreamError::Kind::invalidChunkSkip);
  }
  geometry.capacity =
      samplesIn(bufferCapacitySeconds.value_or(chunkDuration + geometry.chunkSkip), sampleRate);
  if (geometry.capacity < geometry.chunkSize) {
    throw AudioStreamError(AudioStreamError::Kind::bufferTooSmall);
  }
  return geometry;
}

AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip,
                         double streamStartTime, AudioStreamChunkingStrategy chunkingStrategy,
                         AudioStreamStartupStrategy startupStrategy, double sampleRate,
                         std::optional<double> bufferCapacitySeconds)
    : AudioStream(makeGeometry(chunkDuration, chunkSkip, sampleRate, bufferCapacitySeconds),
                  chunkDuration, streamStartTime, chunkingStrategy, startupStrategy, sampleRate) {}

AudioStream::AudioStream(const Geometry& geometry, double chunkDuration, double streamStartTime,
                         AudioStreamChunkingStrategy chunkingStrategy,
                         AudioStreamStartupStrategy startupStrategy, double sampleRate)
    : sampleRate_(sampleRate),
      chunkDuration_(chunkDuration),
      chunkSkip_(geometry.chunkSkip),
      chunkSize_(geometry.chunkSize),
      skipSize_(geometry.skipSize),
      chunkingStrategy_(chunkingStrategy),
      buffer_(static_cast<std::size_t>(geometry.capacity), 0.0f),
      converter_(sampleRate, false) {
  switch (startupStrategy) {
    case AudioStreamStartupStrategy::startSilent:
      // The zeros already in the buffer stand for the overlap before the stream began.
      writeIndex_ = chunkSize_ - skipSize_;
      // With a 2 s chunk and a 0.5 s skip at 16000 Hz, 24000 zeros count as stored and the buffer
      // starts 1.5 s before the stream, so 8000 new samples complete the first chunk.
      temporaryChunkSize_ = chunkSize_;
      bufferStartTime_ = streamStartTime - (chunkDuration_ - chunkSkip_);
      break;
    case AudioStreamStartupStrategy::rampUpChunkSize:
      // Chunks grow by one skip until they are full size, for example 8000, 16000, 24000, then
      // 32000 samples.
      temporaryChunkSize_ = skipSize_;
      bufferStartTime_ = streamStartTime;
      break;
    case AudioStreamStartupStrategy::waitForFullChunk:
      temporaryChunkSize_ = chunkSize_;
      bufferStartTime_ = streamStartTime;
      break;
  }
}

bool AudioStream::hasNewChunk() const {
  return queue_.sync([&] { return writeIndex_ >= temporaryChunkSize_; });
}

void AudioStream::bind(Callback callback) {
  // Shared ownership lets deliverChunks keep the callback alive while it runs, even if bind or
  // unbind replaces it meanwhile.
  auto shared = std::make_shared<const Callback>(std::move(callback));
  queue_.barrierSync([&] { callback_ = std::move(shared); });
}

void AudioStream::bind(platform::TaskPriority priority,
                       std::function<void(std::vector<float>, double)> handler) {
  bind([priority, handler = std::move(handler)](std::vector<float> chunk, double start) {
    platform::Task([handler, chunk = std::move(chunk), start]() mutable { handler(std::move(chunk), start); },
                   priority);
  });
}

void AudioStream::unbind() {
  // A delivery that has already fetched the callback may still call it once after this returns.
  queue_.barrierSync([&] { callback_.reset(); });
}

void AudioStream::write(std::span<const float> samples, std::optional<double> atTime) {
  writeContiguousSamples(samples, atTime);
}

void AudioStream::write(const platform::AVAudioPCMBuffer& buffer, std::optional<double> atTime) {
  const std::vector<float> samples = converter_.resampleBuffer(buffer);
  writeContiguousSamples(samples, atTime);
}

void AudioStream::write(const platform::CMSampleBuffer& sampleBuffer, std::optional<double> atTime) {
  const std::vector<float> samples = converter_.resampleSampleBuffer(sampleBuffer);
  writeContiguousSamples(samples, atTime);
}

void AudioStream::writeContiguousSamples(std::span<const float> samples, std::optional<double> atTime) {
  if (samples.empty()) return;
  const auto n = static_cast<std::int64_t>(samples.size());
  queue_.barrierSync([&] {
    if (atTime) {
      // atTime is the stream time at the end of this batch.
      const std::int64_t expectedEnd = samplesIn(bufferStartTime_, sampleRate_) + writeIndex_ + n;
      const std::int64_t stampedEnd = samplesIn(*atTime, sampleRate_);
      const std::int64_t gap = stampedEnd - expectedEnd;
      if (gap > 0) {
        appendZeros(gap, n);
      } else if (gap < 0) {
        // The batch overlaps what is stored, so the newest stored samples give way to it.
        writeIndex_ += gap;
        if (writeIndex_ < 0) {
          // The batch begins before the buffer does, so the start time moves back: an index of
          // -400 at 16000 Hz moves it by 0.025 s.
          bufferStartTime_ += static_cast<double>(writeIndex_) / sampleRate_;
          writeIndex_ = 0;
        }
      }
    }
    append(samples);
  });
  deliverChunks();
}

void AudioStream::deliverChunks() {
  // The callback is copied out and called with no queue block held, so it may itself call unbind.
  // It is fetched again after each chunk, so a change takes effect from the next one.
  auto callback = queue_.sync([&] { return callback_; });
  while (callback) {
    if (!hasNewChunk()) return;
    auto next = queue_.barrierSync([&] { return extractChunk(); });
    if (!next) return;
    (*callback)(std::move(next->chunk), next->chunkStartTime);
    callback = queue_.sync([&] { return callback_; });
  }
}

std::optional<AudioStream::Chunk> AudioStream::readChunkIfAvailable() {
  // A first look without the barrier; extractChunk tests again, since another thread may take the
  // chunk in between.
  if (!hasNewChunk()) return std::nullopt;
  return queue_.barrierSync([&] { return extractChunk(); });
}

// Must run inside the barrier, since it changes the buffer. Fixed skip takes the oldest samples,
// the other strategy the newest.
std::optional<AudioStream::Chunk> AudioStream::extractChunk() {
  if (writeIndex_ < temporaryChunkSize_) return std::nullopt;
  Chunk chunk;
  const std::int64_t start =
      chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip ? 0 : writeIndex_ - temporaryChunkSize_;
  chunk.chunk.assign(buffer_.begin() + start, buffer_.begin() + start + temporaryChunkSize_);
  chunk.chunkStartTime = bufferStartTime_ + static_cast<double>(start) / sampleRate_;

  // Only full-size chunks forget samples. Taking the newest of 40000 samples with chunk 32000 and
  // skip 8000 forgets 16000 and keeps the overlap of 24000.
  if (temporaryChunkSize_ == chunkSize_) {
    forgetOldest(chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip
                     ? skipSize_
                     : writeIndex_ - (chunkSize_ - skipSize_));
  } else {
    temporaryChunkSize_ = std::min(chunkSize_, temporaryChunkSize_ + skipSize_);
  }
  return chunk;
}

// How many samples remain after an append that overflows the capacity: one chunk when only the
// newest matter, otherwise a full buffer.
std::int64_t AudioStream::appendLimit() const {
  return chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_
                                                                         : capacity();
}

void AudioStream::append(std::span<const float> samples) {
  const auto n = static_cast<std::int64_t>(samples.size());
  const std::int64_t k = prepareToAppendAndReturnNumAdded(n, capacity(), appendLimit());
  if (k <= 0) return;
  // Takes the last k samples of the batch: 50000 samples into an empty buffer of 40000 skip the
  // first 10000.
  std::memcpy(buffer_.data() + writeIndex_, samples.data() + (n - k),
              static_cast<std::size_t>(k) * sizeof(float));
  writeIndex_ += k;
}

void AudioStream::appendZeros(std::int64_t count, std::int64_t beforeAdding) {
  // Capped so that the zeros never push out samples of the batch that follows them.
  const std::int64_t k = prepareToAppendAndReturnNumAdded(count, capacity() - beforeAdding,
                                                          appendLimit() - beforeAdding);
  if (k < 1) return;
  std::fill(buffer_.begin() + writeIndex_, buffer_.begin() + writeIndex_ + k, 0.0f);
  writeIndex_ += k;
}

// Makes room for count samples and returns how many of the newest ones to store at writeIndex_.
// The caller copies them and advances the index.
std::int64_t AudioStream::prepareToAppendAndReturnNumAdded(std::int64_t count,
                                                           std::int64_t cappingWriteIndexAt,
                                                           std::int64_t shiftWriteIndexTo) {
  std::int64_t end = writeIndex_ + count;
  if (end > cappingWriteIndexAt) {
    forgetOldest(end - shiftWriteIndexTo);
    end = shiftWriteIndexTo;
  }
  if (end < 1) {
    // None of these samples fits. A negative index records how many samples of the following batch
    // also lie before the buffer's start, and append then skips them.
    writeIndex_ = end;
    return 0;
  }
  if (writeIndex_ >= 0) return count;
  // Forgetting went past the stored samples: only the newest of the new ones fit.
  const std::int64_t added = count + writeIndex_;
  writeIndex_ = 0;
  return added;
}

// count may exceed what is stored, which leaves writeIndex_ negative for
// prepareToAppendAndReturnNumAdded to resolve. The start time advances by the full count, so index
// 0 keeps its right time.
void AudioStream::forgetOldest(std::int64_t count) {
  if (count < writeIndex_) {
    // The two ranges can overlap, which memcpy does not allow.
    std::memmove(buffer_.data(), buffer_.data() + count,
                 static_cast<std::size_t>(writeIndex_ - count) * sizeof(float));
  }
  writeIndex_ -= count;
  bufferStartTime_ += static_cast<double>(count) / sampleRate_;
}

}  // namespace sonarelle
