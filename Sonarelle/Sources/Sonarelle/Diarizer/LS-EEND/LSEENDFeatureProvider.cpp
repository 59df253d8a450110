/*
 * Turns audio into the normalised mel windows a streaming model takes as input. Samples collect in
 * audioQueue_, whole chunks become mel frames with a running mean subtracted, and these collect in
 * melQueue_ until emitNextChunk copies a window and a slice of the decoder mask into the one
 * shared input_. lock_ guards the queues, the mean and the mask position, which move together:
 * takeSnapshot, rollback and reset treat them as one set with the model state. At the end of a
 * stream, drainRightContextWithSilence has to run before the last windows can be emitted.
 */
#include "Diarizer/LS-EEND/LSEENDFeatureProvider.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "Diarizer/LS-EEND/LSEENDError.h"
#include "Foundation/URL.h"
#include "ModelRuntime/MLMultiArray.h"

namespace sonarelle {

namespace {

using Guard = std::lock_guard<std::mutex>;

int asInt(std::int64_t value) { return static_cast<int>(value); }

// Zeros for the start-up, then one chunk of ones: convDelay 9 and chunkSize 5 give 14 entries.
// emitNextChunk slides along it and stays on the ones.
std::vector<float> maskOf(const LSEENDMetadata& m) {
  std::vector<float> mask(static_cast<std::size_t>(m.convDelay + m.chunkSize), 1.0f);
  std::fill_n(mask.begin(), m.convDelay, 0.0f);
  return mask;
}

// Whole audio chunks of silence that carry the mel queue past its right context: ⌈right / chunk⌉
// in mel frames, none for a right context of 0 or less.
std::size_t trailingChunksOf(const LSEENDMetadata& m) {
  // With a context of 25, subsampling of 10 and chunkSize 1, right is 16 and chunk 10, so two
  // chunks are needed.
  const std::int64_t right = m.contextSize - m.subsampling + 1;
  const std::int64_t chunk = m.subsampling * m.chunkSize;
  return right > 0 ? static_cast<std::size_t>((right + chunk - 1) / chunk) : 0;
}

int stepSamples(const LSEENDMetadata& m) { return asInt(m.hopLength * m.subsampling * m.chunkSize); }

// The two contexts add up to nFFT − hop, which leaves room for exactly chunk / hop frames. With
// nFFT 400, hop 160 and a chunk of 1600, the window is 1600 + 200 + 40 = 1840 samples, enough for
// 10 frames.
StreamingChunkQueue freshAudioQueue(const LSEENDMetadata& m) {
  const int halfFFT = asInt(m.nFFT() / 2);
  return StreamingChunkQueue(stepSamples(m), halfFFT, halfFFT - asInt(m.hopLength), 1);
}

// Sized in mel frames of nMels floats. Context 15, subsampling 10 and chunkSize 5 give 50 + 15 + 6
// = 71 frames, room for 5 spans of 31 frames set 10 apart.
StreamingChunkQueue freshMelQueue(const LSEENDMetadata& m) {
  return StreamingChunkQueue(asInt(m.subsampling * m.chunkSize), asInt(m.contextSize),
                             asInt(m.contextSize - m.subsampling + 1), asInt(m.nMels));
}

// Moves only the state out of the snapshot. The optional stays engaged, so the constructor can
// still take the other fields from it.
std::shared_ptr<LSEENDInput> inputFor(const LSEENDMetadata& m,
                                      std::optional<LSEENDFeatureProvider::Snapshot>& snapshot) {
  if (snapshot) return std::make_shared<LSEENDInput>(m, std::move(snapshot->state));
  return std::make_shared<LSEENDInput>(m);
}

void copyWindow(std::span<const float> window, platform::MLMultiArray& tensor) {
  // The size is compared in elements while the copy below is in bytes, so the tensor has to hold
  // 32-bit floats.
  if (static_cast<std::size_t>(tensor.count()) != window.size()) {
    throw LSEENDError::invalidInputSize("Input size mismatch: new=" +
                                        std::to_string(window.size()) +
                                        " expected=" + std::to_string(tensor.count()));
  }
  // memcpy must not be given a null pointer, even for zero bytes.
  if (!window.empty()) std::memcpy(tensor.dataPointer(), window.data(), window.size_bytes());
}

}  // namespace

// Mask, flush length and trailing chunks come from the metadata and not from the snapshot, so a
// snapshot has to stem from a provider of the same geometry.
LSEENDFeatureProvider::LSEENDFeatureProvider(const LSEENDMetadata& metadata,
                                             std::optional<Snapshot> restoringFrom)
    : metadata_(metadata),
      melSpectrogram_(asInt(metadata.sampleRate), asInt(metadata.nMels), asInt(metadata.nFFT()),
                      asInt(metadata.hopLength), asInt(metadata.winLength), 0.0f, 1, 1e-10f,
                      AudioMelSpectrogram::LogFloorMode::clamped, true),
      converter_(static_cast<double>(metadata.sampleRate)),
      input_(inputFor(metadata, restoringFrom)),
      melQueue_(restoringFrom ? std::move(restoringFrom->melQueue) : freshMelQueue(metadata)),
      audioQueue_(restoringFrom ? std::move(restoringFrom->audioQueue)
                                : freshAudioQueue(metadata)),
      cmnMean_(restoringFrom ? std::move(restoringFrom->cmnMean)
                             : std::vector<float>(static_cast<std::size_t>(metadata.nMels), 0.0f)),
      cmnCount_(restoringFrom ? restoringFrom->cmnCount : 0),
      decoderMaskEnd_(restoringFrom ? restoringFrom->decoderMaskEnd : 0),
      decoderMask_(maskOf(metadata)),
      flushSampleCount_(static_cast<std::size_t>(
          metadata.hopLength * (metadata.contextSize + metadata.convDelay * metadata.subsampling) +
          metadata.nFFT() / 2)),
      trailingChunks_(trailingChunksOf(metadata)),
      chunkFrames_(asInt(metadata.chunkSize)),
      nMels_(asInt(metadata.nMels)) {}

void LSEENDFeatureProvider::enqueueAudio(std::span<const float> samples,
                                         std::optional<double> sampleRate,
                                         bool eagerPreprocessing) {
  if (sampleRate) {
    // Resampling happens before the lock is taken, so other calls on the provider do not wait for
    // it.
    const std::vector<float> converted =
        converter_.resample(std::vector<float>(samples.begin(), samples.end()), *sampleRate);
    const Guard guard(lock_);
    audioQueue_.append(converted);
    if (eagerPreprocessing) processAudioQueueLocked();
    return;
  }
  const Guard guard(lock_);
  audioQueue_.append(samples);
  if (eagerPreprocessing) processAudioQueueLocked();
}

// Returns the sample count after conversion to the model's rate. A file that cannot be read leaves
// the queues unchanged.
std::size_t LSEENDFeatureProvider::enqueueAudioFile(const platform::URL& url) {
  const std::vector<float> samples = converter_.resampleAudioFile(url);
  const Guard guard(lock_);
  audioQueue_.append(samples);
  processAudioQueueLocked();
  return samples.size();
}

void LSEENDFeatureProvider::drainRightContextWithSilence(bool flush) {
  const Guard guard(lock_);
  // Covers the mel context, the convolution delay and half an FFT. Hop 160, context 15, convDelay
  // 9, subsampling 10 and nFFT 400 give 160 × 105 + 200 = 17000 samples.
  const std::vector<float> silence(flushSampleCount_, 0.0f);
  audioQueue_.append(silence);
  const std::size_t unread = audioQueue_.unreadFloats();
  const std::size_t context = audioQueue_.contextFloats();
  const std::size_t chunk = audioQueue_.chunkFloats();
  // Tops up the last partial chunk. With a chunk of 8000, a context of 240 and 17300 unread, 17060
  // % 8000 leaves 1060, so 6940 zeros are added. The second modulo turns a full chunk of padding
  // into none.
  const std::size_t partial = (unread > context ? unread - context : 0) % chunk;
  const std::size_t pad = (chunk - partial) % chunk;
  if (pad > 0) audioQueue_.append(std::vector<float>(pad, 0.0f));
  // The mel queue holds back the frames its right context reaches into; without these chunks
  // the end of the stream, convolution delay included, would never be emitted.
  if (trailingChunks_ > 0) {
    audioQueue_.append(std::vector<float>(trailingChunks_ * chunk, 0.0f));
  }
  if (flush) processAudioQueueLocked();
}

std::shared_ptr<LSEENDInput> LSEENDFeatureProvider::emitNextChunk() {
  const Guard guard(lock_);
  // Picks up audio that was queued without eager preprocessing.
  processAudioQueueLocked();
  const std::optional<std::span<const float>> window = melQueue_.popNextChunk();
  if (!window) return nullptr;
  const int maskCount = static_cast<int>(decoderMask_.size());
  // For a mask of 14 and chunks of 5, end runs 5, 10, 14 and start 0, 5, 9, with warm-ups of 5, 4
  // and 0. The cap then holds the slice on the ones. The position moves only when a window was
  // popped.
  const int end = std::min(maskCount, decoderMaskEnd_ + chunkFrames_);
  decoderMaskEnd_ = end;
  const int start = end - chunkFrames_;
  const int warmup = std::min(chunkFrames_, maskCount - end);
  copyWindow(std::span(decoderMask_).subspan(static_cast<std::size_t>(start),
                                             static_cast<std::size_t>(chunkFrames_)),
             *input_->decoderMask());
  copyWindow(*window, *input_->melFeatures());
  input_->setWarmupFrames(warmup);
  // Each call returns this same object, and the next one overwrites its contents.
  return input_;
}

LSEENDFeatureProvider::Snapshot LSEENDFeatureProvider::takeSnapshot() {
  const Guard guard(lock_);
  // The state is copied explicitly so that later steps cannot alter the snapshot.
  return Snapshot{input_->state().copy(), melQueue_,  audioQueue_,
                  cmnMean_,               cmnCount_, decoderMaskEnd_};
}

// With keepingState the queues, the mean and the mask position go back while the model state stays
// where it is.
void LSEENDFeatureProvider::rollback(Snapshot snapshot, bool keepingState) {
  const Guard guard(lock_);
  if (!keepingState) input_->setState(std::move(snapshot.state));
  melQueue_ = std::move(snapshot.melQueue);
  audioQueue_ = std::move(snapshot.audioQueue);
  cmnMean_ = std::move(snapshot.cmnMean);
  cmnCount_ = snapshot.cmnCount;
  decoderMaskEnd_ = snapshot.decoderMaskEnd;
}

void LSEENDFeatureProvider::reset() {
  const Guard guard(lock_);
  std::fill(cmnMean_.begin(), cmnMean_.end(), 0.0f);
  cmnCount_ = 0;
  decoderMaskEnd_ = 0;
  melQueue_.reset();
  audioQueue_.reset();
  input_->resetState();
}

int LSEENDFeatureProvider::readyChunks() {
  const Guard guard(lock_);
  // Counts the mel queue only; audio still waiting in audioQueue_ is not included.
  return melQueue_.readyChunks();
}

std::size_t LSEENDFeatureProvider::unreadAudioSamples() {
  const Guard guard(lock_);
  return audioQueue_.unreadFloats();
}

std::size_t LSEENDFeatureProvider::unreadMelFloats() {
  const Guard guard(lock_);
  return melQueue_.unreadFloats();
}

// The caller must hold lock_; std::mutex is not recursive, so locking again here would be
// undefined.
void LSEENDFeatureProvider::processAudioQueueLocked() {
  const std::optional<std::span<const float>> window = audioQueue_.popAllChunks();
  if (!window) return;
  AudioMelSpectrogram::FlatResult frames = melSpectrogram_.computeFlatTransposed(
      *window, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded);
  const std::size_t bands = static_cast<std::size_t>(nMels_);
  const std::size_t count = static_cast<std::size_t>(frames.melLength);
  float* values = frames.mel.data();
  float* mean = cmnMean_.data();
  for (std::size_t t = 0; t < count; ++t) {
    float* x = values + t * bands;
    // Raised before the division, so the first frame has weight 1 and simply becomes the mean.
    ++cmnCount_;
    const float w = 1.0f / static_cast<float>(cmnCount_);
    for (std::size_t k = 0; k < bands; ++k) {
      const float scaled = x[k] * log10Scale_;
      // The mean takes in the current frame before it is subtracted, and looks at no later one.
      // Scaled values 2, 4, 0 in one band give means 2, 3, 2 and outputs 0, 1, −2.
      mean[k] = mean[k] + w * (scaled - mean[k]);
      x[k] = scaled - mean[k];
    }
  }
  melQueue_.append(std::span<const float>(values, count * bands));
}

}  // namespace sonarelle
