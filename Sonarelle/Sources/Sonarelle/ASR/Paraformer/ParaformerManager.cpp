/*
 * Runs the recogniser's models in sequence and turns decoder scores into text. Both transcribe
 * paths share encode, which yields the rows, weights and token embeddings, then run the decoder
 * once and differ only in how they read its logits. Each model works on fixed-size arrays, so the
 * true frame and token counts travel beside the data and bound every later read. Output sizes are
 * checked before copying, so a short output becomes an error instead of a read past its end. The
 * sample overloads take the lock, and the private steps rely on that.
 */
#include "ASR/Paraformer/ParaformerManager.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "ASR/Paraformer/ParaformerCif.h"
#include "ASR/Paraformer/ParaformerConfig.h"
#include "ASR/Parakeet/AsrTypes.h"
#include "ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.h"
#include "ASR/Shared/FeatureFrames.h"
#include "ASR/Shared/LogitsArgmax.h"
#include "Foundation/URL.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLFeatureValue.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"
#include "Shared/AppLogger.h"
#include "Shared/AudioConverter.h"
#include "Shared/MLModelOperations.h"
#include "Shared/MLMultiArrayOperations.h"
#include "Shared/ModelOutputReader.h"

namespace sonarelle {

namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

const AppLogger& logger() {
  static const AppLogger instance("ParaformerManager");
  return instance;
}

// Callers dereference the result without a check, so an absent output has to throw here.
std::shared_ptr<MLMultiArray> required(const platform::MLFeatureProvider& output, const std::string& name,
                                       const std::string& model) {
  auto array = multiArrayFeature(output, name);
  if (!array) throw ASRError::processingFailed("Paraformer " + model + " produced no `" + name + "`");
  return array;
}

ASRError tooSmall(const std::string& model, int count, const char* what, int expected) {
  return ASRError::processingFailed("Paraformer " + model + " produced " + std::to_string(count) + " " + what +
                                    ", expected " + std::to_string(expected));
}

// An axis the array lacks counts as 0, so an output of too low a rank fails the size checks below
// whenever at least one row is expected.
int dimension(const MLMultiArray& array, std::size_t axis) {
  return array.shape().size() > axis ? array.shape()[axis] : 0;
}

// Writes `rows` (each cut to `width`) into a zero-filled [1, slots, width] Float32 array.
std::shared_ptr<MLMultiArray> rowsInput(const std::vector<std::vector<float>>& rows, std::size_t count,
                                        int slots, int width) {
  auto array = MLMultiArray::make({1, slots, width}, MLMultiArrayDataType::float32);
  float* data = static_cast<float*>(array->dataPointer());
  // Row r starts at r × width whatever its own length, so a short row leaves zeros at its end and
  // does not shift the next. `count` must not exceed rows.size(), since only the slot limit is
  // checked here.
  for (std::size_t r = 0; r < count && r < static_cast<std::size_t>(slots); ++r) {
    const std::size_t used = std::min(rows[r].size(), static_cast<std::size_t>(width));
    std::memcpy(data + r * static_cast<std::size_t>(width), rows[r].data(), used * sizeof(float));
  }
  return array;
}

}  // namespace

ParaformerManager::ParaformerManager(ParaformerModels models) : models_(std::move(models)) {}

std::shared_ptr<ParaformerManager> ParaformerManager::load(ParaformerPrecision precision,
                                                           const DownloadProgressHandler& progressHandler) {
  return std::make_shared<ParaformerManager>(ParaformerModels::downloadAndLoad(precision, progressHandler));
}

std::shared_ptr<MLMultiArray> ParaformerManager::runPreprocessor(const std::vector<float>& audio) {
  return FeatureFrames::fromPreprocessor(*models_.preprocessor, audio, ParaformerConfig::waveformScale,
                                         ParaformerConfig::featureDim, "Paraformer");
}

// The array has the bucket's length while `speech_lengths` carries the real one: 200 frames go in
// as [1, 256, 560] with length 200.
std::shared_ptr<MLMultiArray> ParaformerManager::runEncoder(const MLMultiArray& features, int validLen,
                                                            int bucket) {
  auto speech = MLMultiArray::make({1, bucket, ParaformerConfig::featureDim}, MLMultiArrayDataType::float32);
  FeatureFrames::copyLeading(features, std::min(validLen, bucket), ParaformerConfig::featureDim,
                             static_cast<float*>(speech->dataPointer()));
  const platform::MLDictionaryFeatureProvider input({
      {"speech", platform::MLFeatureValue(speech)},
      {"speech_lengths", platform::MLFeatureValue(int32Scalar(validLen))},
  });
  return required(*models_.encoder->prediction(input), "enc_out", "encoder");
}

std::vector<float> ParaformerManager::runCifAlphas(const std::shared_ptr<MLMultiArray>& encOut, int validLen) {
  const platform::MLDictionaryFeatureProvider input({{"enc_out", platform::MLFeatureValue(encOut)}});
  const auto alphas = required(*models_.cifAlphas->prediction(input), "alphas", "CifAlphas");
  const std::size_t rank = alphas->shape().size();
  // The weights may arrive as a plain list or with a leading axis before the frames, so the frame
  // axis is 0 for rank 1 and 1 otherwise. More values than validLen are accepted, because the
  // encoder input was padded to a bucket.
  const int available = rank == 1 ? dimension(*alphas, 0) : dimension(*alphas, 1);
  if (rank == 0 || available < validLen) throw tooSmall("CifAlphas", available, "values", validLen);
  std::vector<float> weights(static_cast<std::size_t>(validLen));
  if (validLen <= 0) return weights;
  const ModelOutputReader reader(*alphas, 1, ModelOutputReader::anyRank);
  if (!reader.readable()) throw ASRError::processingFailed(reader.refusal("Paraformer CifAlphas output `alphas`"));
  std::vector<int> index(rank, 0);
  // All other indices stay 0; the copy runs along the frame axis and fills `weights`, which
  // already has validLen elements.
  reader.copyLine(index, rank == 1 ? 0 : 1, validLen, weights.data());
  return weights;
}

std::vector<std::vector<float>> ParaformerManager::rows(const MLMultiArray& array, int count, int dim) {
  // Surplus rows from bucket padding are ignored and only the first `count` are read. The width
  // check is skipped for a count of 0, where no row is touched.
  if (dimension(array, 1) < count) throw tooSmall("encoder", dimension(array, 1), "rows", count);
  if (count > 0 && dimension(array, 2) < dim) throw tooSmall("encoder", dimension(array, 2), "values", dim);
  std::vector<std::vector<float>> result(static_cast<std::size_t>(count), std::vector<float>(static_cast<std::size_t>(dim)));
  if (count == 0) return result;
  const ModelOutputReader reader(array, 3, ModelOutputReader::anyRank);
  if (!reader.readable()) throw ASRError::processingFailed(reader.refusal("Paraformer encoder output `enc_out`"));
  std::vector<int> start(array.shape().size(), 0);
  for (int r = 0; r < count; ++r) {
    // Axis 0 stays at 0, axis 1 selects the row and the copy runs along axis 2. The size checks
    // above guarantee that these axes exist once count is positive.
    start[1] = r;
    reader.copyLine(start, 2, dim, result[static_cast<std::size_t>(r)].data());
  }
  return result;
}

std::shared_ptr<MLMultiArray> ParaformerManager::runDecoder(const std::vector<std::vector<float>>& encRows,
                                                            int validLen,
                                                            const std::vector<std::vector<float>>& embeds,
                                                            int tokenCount) {
  // Both row inputs are padded to the decoder's fixed sizes: 200 rows and 12 tokens become [1,
  // 512, 512] and [1, 128, 512], with `elen` 200 and `tn` 12 marking the used part.
  const platform::MLDictionaryFeatureProvider input({
      {"enc", platform::MLFeatureValue(rowsInput(encRows, static_cast<std::size_t>(validLen),
                                                 ParaformerConfig::decoderEncFrames, ParaformerConfig::encoderDim))},
      {"elen", platform::MLFeatureValue(int32Scalar(validLen))},
      {"ac", platform::MLFeatureValue(rowsInput(embeds, static_cast<std::size_t>(tokenCount),
                                                ParaformerConfig::decoderMaxTokens, ParaformerConfig::encoderDim))},
      {"tn", platform::MLFeatureValue(int32Scalar(tokenCount))},
  });
  return required(*models_.decoder->prediction(input), "logits", "decoder");
}

std::vector<int> ParaformerManager::tokenIds(const MLMultiArray& logits, int tokenCount) const {
  // Guards both decoding paths, because the argmax is asked for tokenCount rows.
  if (dimension(logits, 1) < tokenCount) throw tooSmall("decoder", dimension(logits, 1), "rows", tokenCount);
  return LogitsArgmax::argmaxPerFrame(logits, tokenCount);
}

std::string ParaformerManager::decode(const MLMultiArray& logits, int tokenCount) const {
  std::vector<int> kept;
  for (int id : tokenIds(logits, tokenCount)) {
    if (id != ParaformerConfig::blankId && id != ParaformerConfig::sosId && id != ParaformerConfig::eosId) {
      kept.push_back(id);
    }
  }
  return decodeCtcTokenIds(kept, models_.vocabulary);
}

// Expects the caller to hold mutex_. Frames are cut before the encoder runs, so rows and weights
// both have exactly `frames` entries, as integrate-and-fire and the decoder input need.
ParaformerManager::Encoded ParaformerManager::encode(const std::vector<float>& audio) {
  const auto features = runPreprocessor(audio);
  Encoded encoded;
  const int available = features->shape()[1];
  encoded.frames = available;
  if (available > ParaformerConfig::decoderEncFrames) {
    logger().warning("audio too long (" + std::to_string(available) + " frames); truncating to " +
                     std::to_string(ParaformerConfig::decoderEncFrames));
    encoded.frames = ParaformerConfig::decoderEncFrames;
  }
  // With frames capped at 512, only the buckets 128, 256 and 512 can come out here.
  const int bucket = ParaformerConfig::pickEncoderBucket(encoded.frames);
  const auto encOut = runEncoder(*features, encoded.frames, bucket);
  encoded.alphas = runCifAlphas(encOut, encoded.frames);
  encoded.rows = rows(*encOut, encoded.frames, ParaformerConfig::encoderDim);
  ParaformerCif::FireResult fired = ParaformerCif::integrateAndFireWithFireFrames(encoded.rows, encoded.alphas);
  // Embeddings past the decoder's 128 slots are dropped, but the weights stay whole, so `alphas`
  // can describe more tokens than `embeds` holds.
  if (fired.embeds.size() > static_cast<std::size_t>(ParaformerConfig::decoderMaxTokens)) {
    fired.embeds.resize(static_cast<std::size_t>(ParaformerConfig::decoderMaxTokens));
  }
  encoded.embeds = std::move(fired.embeds);
  return encoded;
}

std::string ParaformerManager::transcribe(const std::vector<float>& audio) {
  std::lock_guard lock(mutex_);
  const Encoded encoded = encode(audio);
  const int tokens = static_cast<int>(encoded.embeds.size());
  if (tokens == 0) return "";
  const auto logits = runDecoder(encoded.rows, encoded.frames, encoded.embeds, tokens);
  return decode(*logits, tokens);
}

std::vector<TimestampedSegment> ParaformerManager::transcribeWithTimestamps(const std::vector<float>& audio) {
  std::lock_guard lock(mutex_);
  const Encoded encoded = encode(audio);
  const int tokens = static_cast<int>(encoded.embeds.size());
  if (tokens == 0) return {};
  const auto logits = runDecoder(encoded.rows, encoded.frames, encoded.embeds, tokens);
  // The weights and the uncut samples go along with the logits: the weights give fire times, the
  // samples the energy envelope and the total duration.
  return decodeWithTimestamps(*logits, tokens, encoded.alphas, audio);
}

namespace {
std::vector<float> convertedAudio(const platform::URL& audioURL) {
  return AudioConverter(static_cast<double>(ParaformerConfig::sampleRate), false).resampleAudioFile(audioURL);
}
}  // namespace

// Takes no lock itself: the overload it calls locks mutex_, and a std::mutex must not be locked
// twice by one thread. The file conversion therefore runs outside the lock and does not hold up
// other calls.
std::string ParaformerManager::transcribe(const platform::URL& audioURL) {
  return transcribe(convertedAudio(audioURL));
}

std::vector<TimestampedSegment> ParaformerManager::transcribeWithTimestamps(const platform::URL& audioURL) {
  return transcribeWithTimestamps(convertedAudio(audioURL));
}

}  // namespace sonarelle
