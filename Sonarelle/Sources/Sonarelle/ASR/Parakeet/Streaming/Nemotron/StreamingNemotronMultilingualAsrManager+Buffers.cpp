// Moving data between the recogniser's model arrays: the silence gate and its settings, the mel
// pre-encode cache, single encoder frames for the step decoders and the first step of a decoder
// output. Sources are model outputs, read through their own strides and checked before any read.
#include <mutex>

#include "ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "Foundation/Environment.h"
#include "Foundation/NumberParsing.h"
#include "Numerics/Float16.h"
#include "Shared/AudioLevel.h"
#include "Shared/MLMultiArrayOperations.h"
#include "Shared/ModelOutputReader.h"

namespace sonarelle {

namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// Fallback for a hangover setting that is absent, unreadable or below 1. With 2, the first quiet
// chunk after a loud one is still processed and the second is the first to be skipped.
constexpr std::int64_t kDefaultHangoverChunks = 2;

// Reads elements of a rank-3 Float32 or Float16 source by index pair of batch 0.
class SourceReader {
 public:
  // Does the checking that at() relies on: three axes, a non-empty batch axis, Float32 or Float16
  // elements, and strides that stay inside the storage. The array is kept by reference, so it must
  // outlive the reader.
  SourceReader(const MLMultiArray& source, const char* name) : source_(source) {
    if (source.shape().size() != 3 || source.shape()[0] < 1) {
      throw ASRError::processingFailed(std::string("Unexpected ") + name + " shape " + bracketedShape(source.shape()));
    }
    const MLMultiArrayDataType type = source.dataType();
    if (type != MLMultiArrayDataType::float32 && type != MLMultiArrayDataType::float16) {
      throw ASRError::processingFailed(std::string("Unsupported data type of ") + name + ": " +
                                       std::to_string(platform::rawValue(type)));
    }
    // Read in place below, so the strides are checked against the storage once here.
    const ModelOutputReader reader(source, 3, 3, ModelOutputReader::floats);
    if (reader.fault() == ModelOutputReader::Fault::pastStorage) {
      throw ASRError::processingFailed(reader.refusal(name));
    }
    half_ = type == MLMultiArrayDataType::float16;
    // Strides count elements, not bytes, because at() adds them to a typed pointer.
    stride1_ = source.strides()[1];
    stride2_ = source.strides()[2];
  }

  int dimension(std::size_t axis) const { return source_.shape()[axis]; }

  // Does no range check; callers bound both indices with dimension() or the check functions below.
  // With strides of 8 and 1, at(2, 3) reads element 2 * 8 + 3 = 19. Float16 elements are widened
  // on the way out.
  float at(int i1, int i2) const {
    const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(i1) * stride1_ + static_cast<std::ptrdiff_t>(i2) * stride2_;
    if (half_) return platform::float16ToFloat32(static_cast<const std::uint16_t*>(source_.dataPointer())[offset]);
    return static_cast<const float*>(source_.dataPointer())[offset];
  }

 private:
  const MLMultiArray& source_;
  bool half_ = false;
  std::ptrdiff_t stride1_ = 0;
  std::ptrdiff_t stride2_ = 0;
};

// The first `count` elements of a Float32 target we write contiguously.
float* writableRun(MLMultiArray& target, int count, const char* name) {
  // The size is compared in elements, so a larger buffer is accepted and its tail keeps whatever
  // it held before.
  if (target.dataType() != MLMultiArrayDataType::float32 || target.count() < count) {
    throw ASRError::processingFailed(std::string("Step buffer too small for ") + name);
  }
  return static_cast<float*>(target.dataPointer());
}

// The time axis differs between sources, 2 for encoded and decoder_out but 1 for encoder_proj, so
// the caller passes it. A source with no frames is refused even for index 0, which is how
// sliceDecoderOutput rejects an empty output.
void checkFrame(const SourceReader& source, std::size_t frameAxis, int timeIndex, const char* name) {
  if (timeIndex < 0 || timeIndex >= source.dimension(frameAxis)) {
    throw ASRError::processingFailed(std::string("Frame ") + std::to_string(timeIndex) + " outside " + name);
  }
}

// Extra bands are tolerated because the copy loops stop at melFeatures; fewer would make them read
// past the axis.
void checkBands(const SourceReader& mel, int melFeatures, const char* name) {
  if (mel.dimension(1) < melFeatures) {
    throw ASRError::processingFailed(std::string("Unexpected ") + name + " with " + std::to_string(mel.dimension(1)) +
                                     " bands");
  }
}

// The width must match exactly, since the step buffers and the copy loop are sized by the constant
// rather than by the source.
void checkProjectionWidth(const SourceReader& source) {
  if (source.dimension(2) != StreamingNemotronMultilingualAsrManager::kProjectionWidth) {
    throw ASRError::processingFailed("Unexpected encoder_proj width " + std::to_string(source.dimension(2)));
  }
}

}  // namespace

// --- Settings ---

float StreamingNemotronMultilingualAsrManager::parseVadRmsThreshold(const std::optional<std::string>& value) {
  if (!value) return 0;
  const std::optional<float> number = platform::NumberParsing::parseFloat(*value);
  // Zero is the value that turns the gate off in applySilenceGate. Both bounds are exclusive:
  // "0.01" gives 0.01, while "1", negative numbers, NaN and text that does not parse all give 0.
  return number && *number > 0 && *number < 1 ? *number : 0;
}

std::int64_t StreamingNemotronMultilingualAsrManager::parseVadHangoverChunks(const std::optional<std::string>& value) {
  if (!value) return kDefaultHangoverChunks;
  const std::optional<std::int64_t> number = platform::NumberParsing::parseInteger(*value);
  // Values below 1 fall back to the default rather than being clamped, so "0" gives 2 and "1"
  // gives 1.
  return number && *number >= 1 ? *number : kDefaultHangoverChunks;
}

// The environment is read on the first call and the result kept for the life of the process, so a
// later change to the variable has no effect.
float StreamingNemotronMultilingualAsrManager::vadRmsThreshold() {
  static std::once_flag once;
  static float threshold = 0;
  std::call_once(once, [] { threshold = parseVadRmsThreshold(platform::environmentValue("SONARELLE_VAD_RMS_THRESHOLD")); });
  return threshold;
}

std::int64_t StreamingNemotronMultilingualAsrManager::vadHangoverChunks() {
  static std::once_flag once;
  static std::int64_t chunks = kDefaultHangoverChunks;
  std::call_once(once,
                 [] { chunks = parseVadHangoverChunks(platform::environmentValue("SONARELLE_VAD_HANGOVER_CHUNKS")); });
  return chunks;
}

// --- Silence gate ---

bool StreamingNemotronMultilingualAsrManager::applySilenceGate(std::span<const float> chunk, float threshold,
                                                               std::int64_t hangoverChunks) {
  // Written as a negated comparison so that NaN also disables the gate. A disabled gate leaves the
  // low-chunk counter untouched.
  if (!(threshold > 0)) return false;
  // An empty chunk counts as low without computing a level over zero samples.
  bool low = chunk.empty();
  if (!low) {
    low = static_cast<float>(rootMeanSquare(chunk)) < threshold;
  }
  // The level is computed before this point, so the lock covers just the counters and the frame
  // base.
  Lock state(stateMutex_);
  if (!low) {
    // One loud chunk ends the run, so the hangover starts again from zero at the next pause.
    vadConsecutiveLowChunks_ = 0;
    return false;
  }
  // The count keeps growing through a long pause. With hangoverChunks at 3, two low chunks return
  // false, then the third and each low chunk after it return true until a loud one arrives.
  vadConsecutiveLowChunks_ += 1;
  if (vadConsecutiveLowChunks_ < hangoverChunks) return false;
  vadSkipCount_ += 1;
  // Moves the base on by the encoder frames that the skipped chunk spans. The division drops a
  // partial frame, so a chunk worth 2.5 frames adds 2.
  absoluteFrameBase_ += static_cast<std::int64_t>(chunk.size() / kSamplesPerEncoderFrame);
  return true;
}

// --- Mel cache ---

std::shared_ptr<MLMultiArray> StreamingNemotronMultilingualAsrManager::prependMelCachePure(
    const std::shared_ptr<MLMultiArray>& melCache, const MLMultiArray& chunkMel, int totalMelFrames, int melFeatures,
    int preEncodeCache) {
  const SourceReader chunk(chunkMel, "chunk mel");
  checkBands(chunk, melFeatures, "chunk mel");
  std::optional<SourceReader> cache;
  if (melCache) {
    cache.emplace(*melCache, "mel cache");
    checkBands(*cache, melFeatures, "mel cache");
  }
  auto input = MLMultiArray::make({1, melFeatures, totalMelFrames}, MLMultiArrayDataType::float32);
  // Zeroing is needed because the copies below may not cover the whole array: a missing or short
  // cache and a short chunk each leave columns unwritten.
  resetData(*input, 0);
  float* out = static_cast<float*>(input->dataPointer());
  const std::ptrdiff_t rows = totalMelFrames;
  if (cache) {
    // The cache region ends at preEncodeCache, whatever the cache holds.
    const int k = std::min({cache->dimension(2), preEncodeCache, totalMelFrames});
    for (int b = 0; b < melFeatures; ++b) {
      for (int j = 0; j < k; ++j) out[b * rows + j] = cache->at(b, j);
    }
  }
  // Chunk frames start at column preEncodeCache even without a cache. With 10 total frames, a
  // cache region of 3 and a chunk of 8, n is 7 and the last chunk frame is left out. The outer max
  // keeps n from going negative when the cache region exceeds the total.
  const int n = std::max(0, std::min(totalMelFrames - preEncodeCache, chunk.dimension(2)));
  for (int b = 0; b < melFeatures; ++b) {
    for (int j = 0; j < n; ++j) out[b * rows + preEncodeCache + j] = chunk.at(b, j);
  }
  return input;
}

std::shared_ptr<MLMultiArray> StreamingNemotronMultilingualAsrManager::extractMelCachePure(const MLMultiArray& chunkMel,
                                                                                         int melFeatures,
                                                                                         int preEncodeCache) {
  const SourceReader chunk(chunkMel, "chunk mel");
  checkBands(chunk, melFeatures, "chunk mel");
  const int frames = chunk.dimension(2);
  // A chunk shorter than preEncodeCache yields a narrower cache; prependMelCachePure allows for
  // this by taking the cache's own width into its minimum.
  const int k = std::max(0, std::min(frames, preEncodeCache));
  auto cache = MLMultiArray::make({1, melFeatures, k}, MLMultiArrayDataType::float32);
  float* out = static_cast<float*>(cache->dataPointer());
  for (int b = 0; b < melFeatures; ++b) {
    // Keeps the newest frames: with 20 frames and k at 9, columns 11 to 19 are copied, in order.
    for (int j = 0; j < k; ++j) out[b * k + j] = chunk.at(b, frames - k + j);
  }
  return cache;
}

StreamingNemotronMultilingualAsrManager::ArrayPtr StreamingNemotronMultilingualAsrManager::prependMelCache(
    const MLMultiArray& chunkMel) const {
  ArrayPtr melCache;
  {
    // The lock is held just long enough to copy the shared pointer. That copy keeps the array
    // alive during the merge even if melCache_ is replaced meanwhile.
    Lock state(stateMutex_);
    melCache = melCache_;
  }
  return prependMelCachePure(melCache, chunkMel, static_cast<int>(config_.totalMelFrames),
                             static_cast<int>(config_.melFeatures), static_cast<int>(config_.preEncodeCache));
}

StreamingNemotronMultilingualAsrManager::ArrayPtr StreamingNemotronMultilingualAsrManager::extractMelCache(
    const MLMultiArray& chunkMel) const {
  return extractMelCachePure(chunkMel, static_cast<int>(config_.melFeatures), static_cast<int>(config_.preEncodeCache));
}

// --- Encoder steps ---

void StreamingNemotronMultilingualAsrManager::fillEncoderStep(MLMultiArray& buffer, const MLMultiArray& encoded,
                                                              int timeIndex) const {
  // Gathers one time column, whose elements may lie far apart in the source, into consecutive
  // floats, one per channel.
  const SourceReader source(encoded, "encoded");
  checkFrame(source, 2, timeIndex, "encoded");
  const int d = source.dimension(1);
  float* out = writableRun(buffer, d, "encoded");
  for (int i = 0; i < d; ++i) out[i] = source.at(i, timeIndex);
}

StreamingNemotronMultilingualAsrManager::ArrayPtr StreamingNemotronMultilingualAsrManager::extractEncoderStep(
    const MLMultiArray& encoded, int timeIndex) const {
  const SourceReader source(encoded, "encoded");
  // Checked before the allocation so that a bad index costs nothing; fillEncoderStep then repeats
  // the check for its direct callers.
  checkFrame(source, 2, timeIndex, "encoded");
  auto step = MLMultiArray::make({1, source.dimension(1), 1}, MLMultiArrayDataType::float32);
  fillEncoderStep(*step, encoded, timeIndex);
  return step;
}

// The axes are the reverse of fillEncoderStep: here time is axis 1 and the features are axis 2.
void StreamingNemotronMultilingualAsrManager::fillEncoderProjStep(MLMultiArray& buffer, const MLMultiArray& encoderProj,
                                                                  int timeIndex) const {
  const SourceReader source(encoderProj, "encoder_proj");
  checkProjectionWidth(source);
  checkFrame(source, 1, timeIndex, "encoder_proj");
  float* out = writableRun(buffer, kProjectionWidth, "encoder_proj");
  for (int i = 0; i < kProjectionWidth; ++i) out[i] = source.at(timeIndex, i);
}

StreamingNemotronMultilingualAsrManager::ArrayPtr StreamingNemotronMultilingualAsrManager::extractEncoderProjStep(
    const MLMultiArray& encoderProj, int timeIndex) const {
  const SourceReader source(encoderProj, "encoder_proj");
  checkProjectionWidth(source);
  checkFrame(source, 1, timeIndex, "encoder_proj");
  // The features sit on the last axis here, unlike the {1, d, 1} array of extractEncoderStep.
  auto step = MLMultiArray::make({1, 1, kProjectionWidth}, MLMultiArrayDataType::float32);
  fillEncoderProjStep(*step, encoderProj, timeIndex);
  return step;
}

// Keeps time step 0 and drops any later ones. The {1, h, 1} result is the "decoder" input of the
// joint models in runDrainStep and runSpeculativeBlankDecode.
StreamingNemotronMultilingualAsrManager::ArrayPtr StreamingNemotronMultilingualAsrManager::sliceDecoderOutput(
    const MLMultiArray& decoderOutput) const {
  const SourceReader source(decoderOutput, "decoder_out");
  checkFrame(source, 2, 0, "decoder_out");
  const int h = source.dimension(1);
  auto slice = MLMultiArray::make({1, h, 1}, MLMultiArrayDataType::float32);
  float* out = static_cast<float*>(slice->dataPointer());
  for (int i = 0; i < h; ++i) out[i] = source.at(i, 0);
  return slice;
}

}  // namespace sonarelle
