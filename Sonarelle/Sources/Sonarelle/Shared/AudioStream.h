// AudioStream cuts live audio into chunks of a fixed duration whose starts lie a fixed skip
// apart, so consecutive chunks overlap by the difference; each chunk comes with the stream time
// of its first sample. Audio arrives in any shape (float samples, PCM buffers, sample buffers),
// optionally stamped with the stream time at its end, and is converted to mono float at the
// stream's rate and placed on its timeline. Chunks are pushed to a bound callback on the writing
// thread before the write returns, or pulled with readChunkIfAvailable().
//
//   AudioStream stream(1.0, 0.5, 0, AudioStreamChunkingStrategy::useFixedSkip,
//                      AudioStreamStartupStrategy::waitForFullChunk, 16000);
//   stream.bind([](std::vector<float> chunk, double start) { ... });
//   stream.write(samples);
//
// Threads: every operation may be called from any thread. Binding, storing and taking chunks are
// exclusive of each other; callbacks run outside the stream's lock, so writers on several
// threads may run the callback at the same time with different chunks. Samples that never
// complete a chunk are never delivered: the stream has no flush.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <vector>

#include "Concurrency/ConcurrentDispatchQueue.h"
#include "Concurrency/Task.h"
#include "Foundation/Error.h"
#include "Shared/AudioConverter.h"

namespace platform {
class AVAudioPCMBuffer;
struct CMSampleBuffer;
}  // namespace platform

namespace sonarelle {

enum class AudioStreamChunkingStrategy {
  useFixedSkip,   // chunks start a skip apart; audio that does not fit is lost from the oldest end
  useMostRecent,  // each chunk is the newest audio; older audio beyond the overlap is dropped
};

enum class AudioStreamStartupStrategy {
  startSilent,       // the first chunk is due after one skip, its front filled with zeros
  rampUpChunkSize,   // chunks grow by one skip at a time until they are full
  waitForFullChunk,  // the first chunk is due once a full chunk has arrived
};

// Why a stream cannot be made. The kinds have no descriptions of their own.
class AudioStreamError : public platform::Error {
 public:
  enum class Kind { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };
  explicit AudioStreamError(Kind kind);
  Kind kind() const { return kind_; }
  std::shared_ptr<const platform::Error> clone() const override;

 private:
  Kind kind_;
};

class AudioStream {
 public:
  // Receives each chunk and the stream time of its first sample, in seconds; may throw.
  using Callback = std::function<void(std::vector<float> chunk, double chunkStartTime)>;

  struct Chunk {
    std::vector<float> chunk;
    double chunkStartTime;  // seconds
  };

  // `chunkSkip` defaults to the chunk duration (no overlap) and `bufferCapacitySeconds` to
  // chunk duration + skip; all in seconds, rounded to samples half away from zero. Throws
  // AudioStreamError: invalidChunkDuration for a chunk under one sample, invalidChunkSkip for a
  // skip under one sample or longer than the chunk, bufferTooSmall for a capacity under a chunk.
  AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
              AudioStreamChunkingStrategy chunkingStrategy,
              AudioStreamStartupStrategy startupStrategy, double sampleRate,
              std::optional<double> bufferCapacitySeconds = std::nullopt);

  double sampleRate() const { return sampleRate_; }
  double chunkDuration() const { return chunkDuration_; }
  double chunkSkip() const { return chunkSkip_; }
  std::int64_t chunkSize() const { return chunkSize_; }  // samples
  std::int64_t skipSize() const { return skipSize_; }    // samples
  AudioStreamChunkingStrategy chunkingStrategy() const { return chunkingStrategy_; }
  double chunkOverlap() const { return chunkDuration_ - chunkSkip_; }  // seconds
  std::int64_t overlapSize() const { return chunkSize_ - skipSize_; }  // samples
  // Whether a chunk is complete.
  bool hasNewChunk() const;

  // Binding replaces any earlier binding. Chunks go to `callback` as they are.
  void bind(Callback callback);
  // Each chunk is first copied into a new C, any growable collection of floats.
  template <class C>
  void bind(std::function<void(C, double)> callback) {
    bind([callback = std::move(callback)](std::vector<float> chunk, double start) {
      callback(C(chunk.begin(), chunk.end()), start);
    });
  }
  // Each chunk goes to `handler` in a task of its own at `priority`; the write does not wait
  // for it, and the tasks may run at the same time and in any order.
  void bind(platform::TaskPriority priority, std::function<void(std::vector<float>, double)> handler);
  template <class C>
  void bind(platform::TaskPriority priority, std::function<void(C, double)> handler) {
    bind(priority, [handler = std::move(handler)](std::vector<float> chunk, double start) {
      handler(C(chunk.begin(), chunk.end()), start);
    });
  }
  void unbind();

  // Writes mono samples at the stream's rate. `atTime` is the stream time at the end of the
  // batch: a later time inserts zeros before it, an earlier one overwrites the newest samples.
  // While bound, every due chunk is delivered before the write returns; a callback's error ends
  // the write, with the samples stored and the chunks after it left for later. An empty batch
  // does nothing at all.
  void write(std::span<const float> samples, std::optional<double> atTime = std::nullopt);
  // Any other collection of floats is copied into an array first.
  template <std::ranges::input_range Collection>
    requires(!std::convertible_to<const Collection&, std::span<const float>> &&
             std::convertible_to<std::ranges::range_value_t<Collection>, float>)
  void write(const Collection& samples, std::optional<double> atTime = std::nullopt) {
    const std::vector<float> copy(std::ranges::begin(samples), std::ranges::end(samples));
    write(std::span<const float>(copy), atTime);
  }
  // Converted to the stream's format first; a conversion error ends the write before anything
  // is stored.
  void write(const platform::AVAudioPCMBuffer& buffer, std::optional<double> atTime = std::nullopt);
  void write(const platform::CMSampleBuffer& sampleBuffer, std::optional<double> atTime = std::nullopt);

  // The next complete chunk, taken from the stream; nothing when none is complete.
  std::optional<Chunk> readChunkIfAvailable();
  // The next complete chunk copied into a new C and passed to `body`, whose result comes back;
  // nothing when none is complete. The chunk is taken even when `body` throws.
  template <class C, class Body>
  auto withChunkIfAvailable(Body&& body)
      -> std::optional<std::invoke_result_t<Body, C, double>> {
    auto next = readChunkIfAvailable();
    if (!next) return std::nullopt;
    return std::forward<Body>(body)(C(next->chunk.begin(), next->chunk.end()), next->chunkStartTime);
  }

 private:
  // The sizes a stream is made with, checked.
  struct Geometry {
    double chunkSkip;
    std::int64_t chunkSize;
    std::int64_t skipSize;
    std::int64_t capacity;
  };
  static Geometry makeGeometry(double chunkDuration, std::optional<double> chunkSkip,
                               double sampleRate, std::optional<double> bufferCapacitySeconds);
  AudioStream(const Geometry& geometry, double chunkDuration, double streamStartTime,
              AudioStreamChunkingStrategy chunkingStrategy,
              AudioStreamStartupStrategy startupStrategy, double sampleRate);

  void writeContiguousSamples(std::span<const float> samples, std::optional<double> atTime);
  void deliverChunks();
  // The next chunk, under the exclusive lock; nothing when it is not complete any more.
  std::optional<Chunk> extractChunk();
  void appendZeros(std::int64_t count, std::int64_t beforeAdding);
  void append(std::span<const float> samples);
  std::int64_t prepareToAppendAndReturnNumAdded(std::int64_t count, std::int64_t cappingWriteIndexAt,
                                                std::int64_t shiftWriteIndexTo);
  void forgetOldest(std::int64_t count);
  std::int64_t capacity() const { return static_cast<std::int64_t>(buffer_.size()); }
  // Samples kept before a write: the next chunk's size under useMostRecent, else everything.
  std::int64_t appendLimit() const;

  double sampleRate_;
  double chunkDuration_;
  double chunkSkip_;
  std::int64_t chunkSize_;
  std::int64_t skipSize_;
  AudioStreamChunkingStrategy chunkingStrategy_;
  // Guarded by queue_.
  std::int64_t writeIndex_ = 0;  // valid samples at the front of buffer_
  std::shared_ptr<const Callback> callback_;
  std::int64_t temporaryChunkSize_ = 0;  // size of the next chunk; below chunkSize_ in ramp-up
  double bufferStartTime_ = 0;           // stream time of buffer_[0], seconds
  std::vector<float> buffer_;            // the full capacity, allocated once
  platform::ConcurrentDispatchQueue queue_{"Sonarelle.AudioStream.queue"};
  AudioConverter converter_;
};

}  // namespace sonarelle
