// The spotter's log-probability computation: the two model stages of one window, the reading of
// the CTC output through its strides, trimming, and the chunking of long audio.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>

#include "ASR/Parakeet/AsrTypes.h"
#include "ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.h"
#include "ASR/Parakeet/SlidingWindow/CTC/CtcKeywordSpotter.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLFeatureValue.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntime/Program/ThreadPool.h"
#include "Numerics/Float16.h"
#include "Shared/MLModelOperations.h"
#include "Shared/MLMultiArrayOperations.h"
#include "Shared/ModelOutputReader.h"

namespace sonarelle {

namespace {

using platform::MLFeatureValue;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using Rows = std::vector<std::vector<float>>;

// Subtracting ln 2 from a log-probability halves the probability, which turns a sum of two into
// their mean.
constexpr float kLn2 = 0.6931472f;

// Element 0 of a length output as an integer: saturated, NaN as 0, so a broken value ends in the
// length check rather than in undefined behaviour. None for an empty array.
std::optional<int> firstElement(const MLMultiArray& array) {
  if (array.count() < 1) return std::nullopt;
  // Read as a double, which holds both int limits exactly, so the comparisons below are exact and
  // the final cast stays in range. That cast drops the fraction: 187.6 becomes 187.
  const double value = array[0];
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<int>::min())) {
    return std::numeric_limits<int>::min();
  }
  if (value >= static_cast<double>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  return static_cast<int>(value);
}

std::optional<int> lastDimension(const MLMultiArray& array) {
  if (array.shape().empty()) return std::nullopt;
  return array.shape().back();
}

// Rows one pool thread normalises at a time: windows of fewer than two such pieces stay on the
// caller's thread.
constexpr std::int64_t kRowsPerPiece = 48;

// The mean of two log-probabilities in the probability domain.
float logMeanExp(float a, float b) { return logAddExp(a, b) - kLn2; }

// Works in place, column by column. For probabilities 0.5 and 0.1 the stored value becomes ln 0.3,
// about −1.204. Rows of different lengths are cut to the shorter one, and an empty row on either
// side leaves merged as it was.
void averageInto(std::vector<float>& merged, const std::vector<float>& other) {
  const std::size_t common = std::min(merged.size(), other.size());
  if (common == 0) return;
  merged.resize(common);
  for (std::size_t k = 0; k < common; ++k) merged[k] = logMeanExp(merged[k], other[k]);
}

}  // namespace

// The array is padded to the full window, so the real length has to travel with it: the model
// input, the trimming and the frame duration all use count.
struct CtcKeywordSpotter::AudioInput {
  std::shared_ptr<MLMultiArray> array;
  int count = 0;  // real samples in it
};

// Follows the model's declaration for rank and element type; without a declared \"audio\"
// constraint it falls back to a one-dimensional Float32 array.
CtcKeywordSpotter::AudioInput CtcKeywordSpotter::prepareAudioArray(
    std::span<const float> samples) const {
  const auto& inputs = models_->melSpectrogram->modelDescription().inputDescriptionsByName;
  const auto audio = inputs.find("audio");
  const bool declared = audio != inputs.end() && audio->second.multiArrayConstraint.has_value();
  const bool twoDimensional = declared && audio->second.multiArrayConstraint->shape.size() == 2;
  const bool half =
      declared && audio->second.multiArrayConstraint->dataType == MLMultiArrayDataType::float16;
  std::shared_ptr<MLMultiArray> array = MLMultiArray::make(
      twoDimensional ? std::vector<int>{1, maxModelSamples} : std::vector<int>{maxModelSamples},
      half ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32);
  // Zeroing comes before the copy, so everything behind the real samples is silence rather than
  // leftover memory.
  resetData(*array, 0.0);
  const int count = static_cast<int>(std::min<std::size_t>(samples.size(), maxModelSamples));
  if (half) {
    platform::vImageConvert_PlanarFtoPlanar16F(
        samples.data(), static_cast<std::uint16_t*>(array->dataPointer()),
        static_cast<std::size_t>(count));
  } else {
    std::copy_n(samples.data(), count, static_cast<float*>(array->dataPointer()));
  }
  return {std::move(array), count};
}

// The length given to the model is the number of real samples, not the 240,000 of the padded
// array.
std::shared_ptr<platform::MLFeatureProvider> CtcKeywordSpotter::makeAudioFeatureProvider(
    const std::shared_ptr<MLMultiArray>& array, int length) const {
  return std::make_shared<platform::MLDictionaryFeatureProvider>(
      std::map<std::string, MLFeatureValue>{{"audio", MLFeatureValue(array)},
                                            {"audio_length", MLFeatureValue(int32Scalar(length))}});
}

std::shared_ptr<platform::MLFeatureProvider> CtcKeywordSpotter::makeEncoderInput(
    const std::shared_ptr<MLMultiArray>& melFeatures, std::optional<int> melLength) const {
  if (!melLength) melLength = lastDimension(*melFeatures);
  // A length that was NaN or negative arrives here as 0 or below and ends in this error instead of
  // reaching the encoder.
  if (!melLength || *melLength < 1) {
    throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");
  }
  std::map<std::string, MLFeatureValue> features{
      {"melspectrogram_features", MLFeatureValue(melFeatures)},
      {"mel_length", MLFeatureValue(int32Scalar(*melLength))}};
  try {
    std::shared_ptr<MLMultiArray> scale =
        MLMultiArray::make({1, 1, 1, 1}, MLMultiArrayDataType::float16);
    // The half-precision element is written as its 16-bit pattern, hence the conversion and the
    // integer pointer.
    static_cast<std::uint16_t*>(scale->dataPointer())[0] = platform::float32ToFloat16(1.0f);
    features.emplace("input_1", MLFeatureValue(std::move(scale)));
  } catch (const platform::Error&) {
    // An encoder that needs the scale reports it missing itself.
  }
  return std::make_shared<platform::MLDictionaryFeatureProvider>(std::move(features));
}

// Runs one window through both models in turn: samples to mel features, features to CTC output,
// then normalised rows. Trimming must come before the frame duration, because that is the real
// audio length divided by the rows kept.
CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeWithStagedModels(
    std::span<const float> audioSamples) const {
  const AudioInput audio = prepareAudioArray(audioSamples);
  const platform::MLPredictionOptions options;  // no output backings
  const std::shared_ptr<platform::MLFeatureProvider> melOutput = compatPrediction(
      *models_->melSpectrogram, *makeAudioFeatureProvider(audio.array, audio.count), options);
  std::shared_ptr<MLMultiArray> mel = multiArrayFeature(*melOutput, "melspectrogram_features");
  if (!mel) {
    throw ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");
  }
  std::optional<int> melLength;
  if (const std::shared_ptr<MLMultiArray> length = multiArrayFeature(*melOutput, "mel_length")) {
    melLength = firstElement(*length);
  }
  if (!melLength) melLength = lastDimension(*mel);
  // For rank 4 features the third dimension wins, even over a length the model reported; the
  // reported value and the last dimension count only for other ranks.
  if (mel->shape().size() == 4) melLength = mel->shape()[2];

  const std::shared_ptr<platform::MLFeatureProvider> encoderOutput =
      compatPrediction(*models_->encoder, *makeEncoderInput(mel, melLength), options);
  std::shared_ptr<MLMultiArray> ctc = multiArrayFeature(*encoderOutput, "ctc_head_raw_output");
  if (!ctc) ctc = multiArrayFeature(*encoderOutput, "ctc_head_output");
  if (!ctc) {
    throw ASRError::processingFailed(
        "Missing CTC head output from encoder model (expected ctc_head_raw_output or "
        "ctc_head_output)");
  }
  const std::size_t rank = ctc->shape().size();
  if (rank != 3 && rank != 4) {
    throw ASRError::processingFailed("Unexpected CTC output rank: " + bracketedShape(ctc->shape()));
  }
  Rows rows = makeLogProbs(*ctc, temperature, blankBias, blankId_);
  trimLogProbs(rows, audio.count);

  CtcLogProbResult result;
  result.totalFrames = static_cast<int>(rows.size());
  // With 80,000 samples and 63 rows kept this gives 80,000 / 63 / 16,000, about 0.0794 s. No rows
  // give 0, which the chunked path takes as a sign that there is nothing to place.
  result.frameDuration = rows.empty() ? 0.0
                                      : static_cast<double>(audio.count) /
                                            static_cast<double>(rows.size()) / sampleRate;
  result.logProbs = std::move(rows);
  result.audioSamplesUsed = audio.count;
  return result;
}

// Brings both layouts to one row per frame: rank 3 has time on axis 1 and classes on axis 2, rank
// 4 has classes on axis 1 and time on axis 3. The rows are created up front, so pieces on
// different threads each fill their own without resizing the outer vector.
std::vector<std::vector<float>> CtcKeywordSpotter::makeLogProbs(const MLMultiArray& output,
                                                                float temperature,
                                                                float blankBias, int blankId) {
  const ModelOutputReader reader(output, 3, 4);
  // A zero-sized output, a batch of 0 included, holds no frames.
  if (reader.fault() == ModelOutputReader::Fault::emptyDimension) return {};
  if (!reader.readable()) throw ASRError::processingFailed(reader.refusal("CTC output"));
  const bool rank3 = output.shape().size() == 3;
  const int frames = rank3 ? output.shape()[1] : output.shape()[3];
  const int classes = rank3 ? output.shape()[2] : output.shape()[1];
  const std::size_t classAxis = rank3 ? 2 : 1;
  Rows rows(static_cast<std::size_t>(frames));
  const auto normalise = [&](std::int64_t first, std::int64_t last) {
    // The index and the scratch buffer belong to one piece, since pieces may run at the same time.
    std::vector<int> start(output.shape().size(), 0);
    std::vector<float> scratch;
    for (auto t = static_cast<int>(first); t < static_cast<int>(last); ++t) {
      start[rank3 ? 1 : 3] = t;
      const std::span<const float> values = reader.line(start, classAxis, scratch);
      std::vector<float>& row = rows[static_cast<std::size_t>(t)];
      // The values are copied out because the span may point into scratch, which the next frame
      // reuses, or into the model's output, which must not be normalised in place.
      row.assign(values.begin(), values.end());
      logSoftmax(row, temperature);
      if (blankBias != 0.0f && blankId >= 0 && blankId < classes) {
        row[static_cast<std::size_t>(blankId)] -= blankBias;
      }
    }
  };
  if (frames < 2 * kRowsPerPiece) {
    normalise(0, frames);
  } else {
    pool().parallelFor(frames, kRowsPerPiece, normalise);
  }
  return rows;
}

void CtcKeywordSpotter::trimLogProbs(std::vector<std::vector<float>>& rows, int audioSampleCount) {
  if (rows.empty() || audioSampleCount >= maxModelSamples) return;
  const double samplesPerFrame = static_cast<double>(maxModelSamples) / static_cast<double>(rows.size());
  const double valid = std::ceil(static_cast<double>(audioSampleCount) / samplesPerFrame);
  const std::size_t kept =
      valid < 1.0 ? 1 : std::min(rows.size(), static_cast<std::size_t>(valid));
  rows.resize(kept);
}

// Each window starts 208,000 samples after the one before, so neighbours share 32,000 samples. The
// shared rows are averaged into the tail of merged and the rest of the chunk is appended.
CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbsChunked(
    const std::vector<float>& audioSamples) const {
  const std::size_t total = audioSamples.size();
  const std::size_t window = maxModelSamples;
  const std::size_t stride = maxModelSamples - chunkOverlapSamples;

  // Chunks run one after another; only the merged rows are kept between them.
  Rows merged;
  double firstFrameDuration = 0;
  std::size_t overlapFrames = 0;
  for (std::size_t start = 0, index = 0;; start += stride, ++index) {
    const std::size_t end = std::min(total, start + window);
    CtcLogProbResult chunk =
        computeWithStagedModels(std::span<const float>(audioSamples).subspan(start, end - start));
    if (index == 0) {
      firstFrameDuration = chunk.frameDuration;
      if (firstFrameDuration > 0) {
        // The two-second overlap in rows, rounded down: a first window of 188 rows has frames of
        // about 0.0798 s, so 25.07 becomes 25. The first chunk sets this for all later ones.
        overlapFrames = static_cast<std::size_t>(static_cast<double>(chunkOverlapSamples) /
                                                 sampleRate / firstFrameDuration);
        merged = std::move(chunk.logProbs);
      }
    } else if (firstFrameDuration > 0 && !chunk.logProbs.empty()) {
      const std::size_t rows = chunk.logProbs.size();
      // Limited by the rows merged so far, so the index into the tail of merged cannot fall below
      // zero.
      const std::size_t shared = std::min(merged.size(), overlapFrames);
      const std::size_t averaged = std::min(rows, shared);
      for (std::size_t j = 0; j < averaged && shared >= 1; ++j) {
        averageInto(merged[merged.size() - averaged + j], chunk.logProbs[j]);
      }
      // Here averaged equals shared, so the append starts just after the averaged rows and no row
      // is used twice. A chunk with no more rows than the overlap adds none.
      if (shared < rows) {
        merged.insert(merged.end(), std::make_move_iterator(chunk.logProbs.begin() + static_cast<std::ptrdiff_t>(averaged)),
                      std::make_move_iterator(chunk.logProbs.end()));
      }
    }
    // Checked after the chunk is done, so the window that reaches the end is the last. For 250,000
    // samples the second chunk starts at 208,000, holds 42,000 and ends the loop.
    if (start + window >= total) break;
  }

  // Without frames from the first chunk there is no frame duration to place any row by.
  if (firstFrameDuration <= 0) return {};
  CtcLogProbResult result;
  result.totalFrames = static_cast<int>(merged.size());
  result.logProbs = std::move(merged);
  // The first chunk is a full, untrimmed window, so its duration stands for all rows; the last
  // chunk's own value can differ slightly because its row count was rounded up.
  result.frameDuration = firstFrameDuration;
  result.audioSamplesUsed = static_cast<int>(total);
  return result;
}

}  // namespace sonarelle
