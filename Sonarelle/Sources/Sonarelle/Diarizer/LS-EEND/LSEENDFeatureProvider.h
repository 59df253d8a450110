// LSEENDFeatureProvider turns an open-ended stream of audio into the step inputs of an LS-EEND
// model. Audio is resampled to the model's rate and queued; every whole audio chunk waiting is
// turned into log10 mel frames at once, each frame normalised by the running mean of all frames
// of the stream so far (the mean includes the frame itself); the frames are queued again and
// cut into overlapping windows of melFrames frames, each paired with its window of the validity
// mask (convDelay zeros, then ones). All sizes come from the model's LSEENDMetadata.
//
//   audio queue  chunks of S = hopLength × subsampling × chunkSize samples, left context
//                nFFT / 2, right context nFFT / 2 − hopLength
//   mel queue    chunks of subsampling × chunkSize frames, left context contextSize, right
//                context contextSize − subsampling + 1
//
// A Snapshot holds everything, the model's caches included (a deep copy); rollback returns to
// it. Speaker enrolment runs audio through the model and rolls back when it fails.
//
// Threading: one lock guards the provider. emitNextChunk hands out the provider's one
// LSEENDInput; the caller runs the model on it before asking for the next step.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "Diarizer/LS-EEND/LSEENDInput.h"
#include "Diarizer/LS-EEND/LSEENDMetadata.h"
#include "Diarizer/LS-EEND/LSEENDState.h"
#include "Diarizer/LS-EEND/StreamingChunkQueue.h"
#include "Shared/AudioConverter.h"
#include "Shared/AudioMelSpectrogram.h"

namespace platform {
class URL;
}

namespace sonarelle {

class LSEENDFeatureProvider {
 public:
  // Everything a provider holds at one point of a stream. Move-only, like its state.
  struct Snapshot {
    LSEENDState state;
    StreamingChunkQueue melQueue;
    StreamingChunkQueue audioQueue;
    std::vector<float> cmnMean;
    std::int64_t cmnCount;
    int decoderMaskEnd;
  };

  // A fresh stream, or the stream of `snapshot`. Precondition: metadata.invalidField() is
  // nothing (LSEENDModel refuses other geometries). Allocation errors of the input pass through.
  explicit LSEENDFeatureProvider(const LSEENDMetadata& metadata,
                                 std::optional<Snapshot> restoringFrom = std::nullopt);
  LSEENDFeatureProvider(const LSEENDFeatureProvider&) = delete;
  LSEENDFeatureProvider& operator=(const LSEENDFeatureProvider&) = delete;

  // enqueueAudio queues mono samples at `sampleRate` (nothing: already at the model's rate),
  // resampled first; with eagerPreprocessing the whole chunks are turned into mel frames at
  // once. Resampling errors pass through and queue nothing.
  void enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate,
                    bool eagerPreprocessing);
  // enqueueAudioFile reads the whole file at the model's rate (before taking the lock; read
  // errors pass through), queues and processes it, and returns the samples queued.
  std::size_t enqueueAudioFile(const platform::URL& url);
  // drainRightContextWithSilence appends the silence that completes the last frames' context
  // and lets the convolution delay pass, padded to a whole audio chunk, plus the whole chunks
  // the mel window's right context reaches into, so every frame of the stream is emitted; with
  // flush the chunks are turned into mel frames.
  void drainRightContextWithSilence(bool flush);
  // emitNextChunk fills the input with the next step (mel window, mask window, warmupFrames) and
  // returns it, or null when no window is ready. Throws LSEENDError::invalidInputSize when the
  // window does not fit the input; the window is spent then.
  std::shared_ptr<LSEENDInput> emitNextChunk();

  // takeSnapshot copies everything; throws when the caches cannot be copied (nothing changes).
  Snapshot takeSnapshot();
  // rollback restores the queues, the running mean and the mask position; with keepingState
  // false the snapshot's caches become the input's state too.
  void rollback(Snapshot snapshot, bool keepingState);
  // reset returns to a fresh stream, keeping the input object and its tensors.
  void reset();

  int readyChunks();
  const AudioConverter& converter() const { return converter_; }
  const std::shared_ptr<LSEENDInput>& input() const { return input_; }
  const LSEENDMetadata& metadata() const { return metadata_; }

  // Unread floats of the two queues, for tests of the queue discipline.
  std::size_t unreadAudioSamples();
  std::size_t unreadMelFloats();

 private:
  void processAudioQueueLocked();

  const LSEENDMetadata metadata_;
  AudioMelSpectrogram melSpectrogram_;
  const AudioConverter converter_;
  std::shared_ptr<LSEENDInput> input_;
  StreamingChunkQueue melQueue_;
  StreamingChunkQueue audioQueue_;
  std::vector<float> cmnMean_;
  std::int64_t cmnCount_ = 0;
  int decoderMaskEnd_ = 0;
  std::mutex lock_;
  const float log10Scale_ = 0.4342945f;
  const std::vector<float> decoderMask_;
  const std::size_t flushSampleCount_;
  const std::size_t trailingChunks_;
  const int chunkFrames_;
  const int nMels_;
};

}  // namespace sonarelle
