/*
 * Runs one chunk through the loaded model and hands back plain dense floats. Both run() and
 * runSplit() check the caller's state first, fill the preallocated inputs, then go through
 * predictAndRead(), which calls predict() and copies the prediction outputs out with readOutput()
 * and floats(). They differ in where the chunk embeddings come from: the model computes them for
 * run(), while runSplit() computes them itself before packing the sequence. Inputs, output
 * backings and options are reused from call to call, so each call must overwrite what the last one
 * left.
 */
#include "Diarizer/Nemotron3/Nemotron3Models.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <utility>

#include "Diarizer/Nemotron3/Nemotron3Error.h"
#include "Diarizer/Nemotron3/Nemotron3InputChecks.h"
#include "Foundation/Error.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLFeatureValue.h"
#include "Numerics/BLAS.h"
#include "Numerics/Float16.h"
#include "Numerics/VDSP.h"
#include "Shared/ANEMemoryOptimizer.h"
#include "Shared/AppLogger.h"
#include "Shared/DenseFloatValues.h"
#include "Shared/ModelOutputReader.h"

namespace sonarelle {

namespace {

using Nemotron3InputChecks::requireAtLeast;
using Nemotron3InputChecks::requireRange;
using Nemotron3InputChecks::requireSize;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

constexpr int S = Nemotron3Config::numSpeakers;
constexpr int D = Nemotron3Config::preEncoderDims;
constexpr int G = Nemotron3Config::subsamplingFactor;
constexpr int U = Nemotron3Config::upsampleFactor;
constexpr int kProjectionInputs = 1024;  // 8 mel frames of 128 bins end to end
// Finite in Float16 as well, whose largest magnitude is 65504.
constexpr float kMaskedBias = -30000.0f;

constexpr const char* kPreds = "speaker_preds";
constexpr const char* kHighResPreds = "speaker_preds_10ms";
constexpr const char* kEmbeddings = "chunk_pre_encode_embs";

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Both factors are widened before the product, so the multiplication itself is not done in int.
std::size_t at(std::int64_t rows, int width) {
  return static_cast<std::size_t>(rows) * static_cast<std::size_t>(width);
}

// The cast checks nothing, so pass only arrays created as float32, as the three split-graph inputs
// are.
float* floatsOf(MLMultiArray& array) { return static_cast<float*>(array.dataPointer()); }

// Compares the five lengths only; a difference in another field, such as splitGraph, does not
// count as a mismatch.
bool sameGeometry(const Nemotron3Config& a, const Nemotron3Config& b) {
  return a.chunkLen == b.chunkLen && a.chunkLeftContext == b.chunkLeftContext &&
         a.chunkRightContext == b.chunkRightContext && a.fifoLen == b.fifoLen &&
         a.spkcacheLen == b.spkcacheLen;
}

std::string describe(const std::exception& error) {
  if (const auto* platformError = dynamic_cast<const platform::Error*>(&error)) {
    return platformError->localizedDescription();
  }
  return error.what();
}

// Slow path of floats(). The values are copied into a new vector because the returned pointer may
// refer to scratch, which ends with this call.
std::vector<float> elementWise(const MLMultiArray& array) {
  std::vector<float> scratch;
  const float* values = denseFloatValues(array, scratch);
  return std::vector<float>(values, values + array.count());
}

}  // namespace

const AppLogger& Nemotron3Models::logger() {
  static const AppLogger instance("Nemotron3Models");
  return instance;
}

// inputs_ is built from *memoryOptimizer_, so memoryOptimizer_ must stay declared before inputs_
// in the class: members are initialised in declaration order, whatever the order written here.
Nemotron3Models::Nemotron3Models(const Nemotron3Config& config,
                                 std::shared_ptr<platform::MLModel> model,
                                 std::vector<float> silenceEmbedding,
                                 std::optional<std::vector<float>> preEncodeProjection,
                                 double compilationDuration)
    : config_(config),
      model_(std::move(model)),
      silenceEmbedding_(std::move(silenceEmbedding)),
      preEncodeProjection_(std::move(preEncodeProjection)),
      compilationDuration_(compilationDuration),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()),
      inputs_(*memoryOptimizer_, config.chunkMelFrames(), Nemotron3Config::melFeatures, config.spkcacheLen,
              config.fifoLen, D) {
  const int packed = config.packedFrames();
  if (config.splitGraph) {
    packedArray_ =
        memoryOptimizer_->createAlignedArray({1, packed, D}, MLMultiArrayDataType::float32);
    attnBiasArray_ = MLMultiArray::make({1, 1, 1, packed}, MLMultiArrayDataType::float32);
    outputMaskArray_ = MLMultiArray::make({1, packed, 1}, MLMultiArrayDataType::float32);
  }
  predsBacking_ = outputBacking(*model_, kPreds, {1, packed, S});
  hiresBacking_ = outputBacking(*model_, kHighResPreds, {1, packed * U, S});
  // The split graph gets no embeddings backing, since runSplit() returns its own projection as the
  // chunk embeddings.
  if (!config.splitGraph) {
    embsBacking_ = outputBacking(*model_, kEmbeddings, {1, config.chunkEncFrames(), D});
  }
  predictionOptions_ = std::make_shared<platform::MLPredictionOptions>();
  predictionOptions_->outputBackings[kPreds] = predsBacking_;
  predictionOptions_->outputBackings[kHighResPreds] = hiresBacking_;
  if (embsBacking_) predictionOptions_->outputBackings[kEmbeddings] = embsBacking_;
}

std::shared_ptr<MLMultiArray> Nemotron3Models::outputBacking(
    std::optional<MLMultiArrayDataType> declaredType, const std::vector<int>& shape) {
  return MLMultiArray::make(shape, declaredType.value_or(MLMultiArrayDataType::float16));
}

std::shared_ptr<MLMultiArray> Nemotron3Models::outputBacking(const platform::MLModel& model,
                                                             const std::string& name,
                                                             const std::vector<int>& shape) {
  // Stays empty when the model does not list the output or gives it no array constraint, and the
  // overload above then chooses the type.
  std::optional<MLMultiArrayDataType> declared;
  const auto& outputs = model.modelDescription().outputDescriptionsByName;
  const auto output = outputs.find(name);
  if (output != outputs.end() && output->second.multiArrayConstraint) {
    declared = output->second.multiArrayConstraint->dataType;
  }
  return outputBacking(declared, shape);
}

// The cache and FIFO must be allocated at full capacity even when few rows are valid. With the
// lengths limited to the same capacities, the row copies in runSplit() cannot read past either
// vector. The size of the chunk itself is not checked here.
void Nemotron3Models::checkInputs(const Nemotron3StreamingState& state, int chunkLength,
                                  const Nemotron3Config& config) const {
  if (!sameGeometry(config, config_)) {
    throw Nemotron3Error::invalidState("config does not match the loaded model's geometry");
  }
  requireRange("spkcacheLength", state.spkcacheLength, config_.spkcacheLen);
  requireRange("fifoLength", state.fifoLength, config_.fifoLen);
  requireSize("spkcache", state.spkcache.size(), at(config_.spkcacheLen, D));
  requireSize("fifo", state.fifo.size(), at(config_.fifoLen, D));
  requireRange("chunkLength", chunkLength, config_.chunkMelFrames());
}

// Any standard exception from the first attempt leads to one retry without backings, not just a
// complaint about the backings. An error from the second attempt reaches the caller.
std::shared_ptr<platform::MLFeatureProvider> Nemotron3Models::predict(
    const platform::MLFeatureProvider& input) {
  try {
    return model_->prediction(input, *predictionOptions_);
  } catch (const std::exception& error) {
    // With no backings left to drop, a retry would repeat the same call, so the error goes
    // straight out.
    if (predictionOptions_->outputBackings.empty()) throw;
    logger().warning("Output backings rejected (" + describe(error) +
                     "); retrying without them");
  }
  // Once refused, the backings stay off for this record and all its copies.
  predictionOptions_->outputBackings.clear();
  return model_->prediction(input, *predictionOptions_);
}

std::shared_ptr<MLMultiArray> Nemotron3Models::outputArray(
    const platform::MLFeatureProvider& result, const std::string& name,
    const std::shared_ptr<MLMultiArray>& backing) {
  const std::optional<platform::MLFeatureValue> value = result.featureValue(name);
  std::shared_ptr<MLMultiArray> array = value ? value->multiArrayValue() : nullptr;
  return array ? array : backing;
}

// Dereferences the array, so the caller must rule out null first. An output with more values than
// expected passes and is returned whole; only a shorter one is refused.
std::vector<float> Nemotron3Models::readOutput(const std::shared_ptr<MLMultiArray>& array,
                                               const std::string& name, std::size_t expected) {
  // A zero-sized output reads as no values, which the count below refuses.
  const ModelOutputReader reader(*array, 1, ModelOutputReader::anyRank);
  if (!reader.readable() && reader.fault() != ModelOutputReader::Fault::emptyDimension) {
    throw Nemotron3Error::inferenceFailed(reader.refusal(name));
  }
  std::vector<float> values = floats(*array);
  if (values.size() < expected) {
    throw Nemotron3Error::inferenceFailed(name + " holds " + std::to_string(values.size()) +
                                          " values, expected " + std::to_string(expected));
  }
  return values;
}

// Only the prediction is timed here. Callers start their own clock before this call and subtract
// predictSeconds, so the copying below counts as readback.
std::shared_ptr<platform::MLFeatureProvider> Nemotron3Models::predictAndRead(
    const platform::MLFeatureProvider& input, Output& output) {
  const Clock::time_point start = Clock::now();
  std::shared_ptr<platform::MLFeatureProvider> result = predict(input);
  output.predictSeconds = secondsSince(start);
  const int packed = config_.packedFrames();
  output.predictions = readOutput(outputArray(*result, kPreds, predsBacking_), kPreds, at(packed, S));
  output.highResPredictions = readOutput(outputArray(*result, kHighResPreds, hiresBacking_),
                                         kHighResPreds, at(packed * U, S));
  return result;
}

Nemotron3Models::Output Nemotron3Models::run(std::span<const float> chunk, int chunkLength,
                                             const Nemotron3StreamingState& state,
                                             const Nemotron3Config& config) {
  checkInputs(state, chunkLength, config);
  const Clock::time_point start = Clock::now();
  Output output;
  const platform::MLDictionaryFeatureProvider input = inputs_.fill(
      chunk, chunkLength, state.spkcache, state.spkcacheLength, state.fifo, state.fifoLength);
  output.inputPrepSeconds = secondsSince(start);

  const Clock::time_point readStart = Clock::now();
  const std::shared_ptr<platform::MLFeatureProvider> result = predictAndRead(input, output);
  const auto embs = outputArray(*result, kEmbeddings, embsBacking_);
  // Null only when the result lacks the output and the record holds no backing for it, as with a
  // split-graph record.
  if (!embs) throw Nemotron3Error::inferenceFailed("Missing chunk_pre_encode_embs output");
  output.chunkEmbeddings = readOutput(embs, kEmbeddings, at(config_.chunkEncFrames(), D));
  // Rounds up so that a partly filled encoder frame counts: 100 mel frames give 107 / 8 = 13, and
  // 0 gives 0.
  output.chunkLength = (chunkLength + G - 1) / G;
  output.readbackSeconds = secondsSince(readStart) - output.predictSeconds;
  return output;
}

Nemotron3Models::Output Nemotron3Models::runSplit(std::span<const float> chunk, int chunkLength,
                                                  const Nemotron3StreamingState& state,
                                                  const Nemotron3Config& config) {
  // Must come before anything else, because the code below dereferences all four without further
  // tests.
  if (!packedArray_ || !attnBiasArray_ || !outputMaskArray_ || !preEncodeProjection_) {
    throw Nemotron3Error::invalidState("runSplit called on a non-split configuration");
  }
  checkInputs(state, chunkLength, config);
  const int rows = config_.chunkMelFrames() / G;
  requireAtLeast("chunk", chunk.size(), at(rows, kProjectionInputs));
  requireSize("pre_encode_proj_t", preEncodeProjection_->size(), at(kProjectionInputs, D));

  const Clock::time_point start = Clock::now();
  Output output;
  std::vector<float> projected(at(rows, D), 0.0f);
  // Frame-major mel data needs no reshaping: row r of the product reads mel frames 8r to 8r + 7 as
  // one run of 1,024 values. All rows are projected, padding included, and valid later decides how
  // many enter the packed sequence.
  platform::sgemm(platform::Transpose::none, platform::Transpose::none, rows, D,
                  kProjectionInputs, 1.0f, chunk.data(), kProjectionInputs,
                  preEncodeProjection_->data(), D, 0.0f, projected.data(), D);

  const int valid = (chunkLength + G - 1) / G;
  const int cacheRows = state.spkcacheLength;
  const int fifoRows = state.fifoLength;
  // Valid rows are packed without gaps. With 188 cache rows, 40 FIFO rows and 6 chunk rows, the
  // chunk starts at row 228 and used is 234.
  const int used = cacheRows + fifoRows + valid;
  const int packed = config_.packedFrames();
  float* packedValues = floatsOf(*packedArray_);
  std::memcpy(packedValues, state.spkcache.data(), at(cacheRows, D) * sizeof(float));
  std::memcpy(packedValues + at(cacheRows, D), state.fifo.data(), at(fifoRows, D) * sizeof(float));
  std::memcpy(packedValues + at(cacheRows + fifoRows, D), projected.data(),
              at(valid, D) * sizeof(float));
  // The array still holds the previous chunk's rows, so the tail has to be cleared whenever fewer
  // rows are used.
  platform::vDSP_vclr(packedValues + at(used, D), 1, at(packed - used, D));
  float* bias = floatsOf(*attnBiasArray_);
  float* mask = floatsOf(*outputMaskArray_);
  // Bias and mask are rewritten in full because used changes from call to call. Both must switch
  // at the same row as the packed data.
  std::fill(bias, bias + used, 0.0f);
  std::fill(bias + used, bias + packed, kMaskedBias);
  std::fill(mask, mask + used, 1.0f);
  std::fill(mask + used, mask + packed, 0.0f);
  const platform::MLDictionaryFeatureProvider input({
      {"packed", platform::MLFeatureValue(packedArray_)},
      {"attn_bias", platform::MLFeatureValue(attnBiasArray_)},
      {"output_mask", platform::MLFeatureValue(outputMaskArray_)},
  });
  output.inputPrepSeconds = secondsSince(start);

  const Clock::time_point readStart = Clock::now();
  // The returned provider is not needed, as both predictions are already copied into output.
  predictAndRead(input, output);
  // Handed over whole, so rows from chunkLength onwards come from padding and callers must go by
  // chunkLength.
  output.chunkEmbeddings = std::move(projected);
  output.chunkLength = valid;
  output.readbackSeconds = secondsSince(readStart) - output.predictSeconds;
  return output;
}

// Tries to view the array as evenly spaced rows of contiguous values, which one block copy can
// pack. Layouts or types that do not fit go to elementWise().
std::vector<float> Nemotron3Models::floats(const MLMultiArray& array) {
  const std::vector<int>& shape = array.shape();
  const std::vector<int>& strides = array.strides();
  const std::size_t rank = shape.size();
  if (strides.empty() || strides.back() != 1) return elementWise(array);

  std::size_t rows = 1;
  std::size_t columns = static_cast<std::size_t>(array.count());
  std::size_t rowStride = columns;
  // With only ones in front, the last two dimensions are the rows and columns, and padding between
  // rows is allowed. Shape [1, 242, 8] with a row stride of 16 gives 242 rows of 8, read 16 apart.
  const bool leadingOnes =
      rank >= 2 && std::all_of(shape.begin(), shape.end() - 2, [](int size) { return size == 1; });
  if (leadingOnes) {
    rows = static_cast<std::size_t>(shape[rank - 2]);
    columns = static_cast<std::size_t>(shape[rank - 1]);
    rowStride = static_cast<std::size_t>(strides[rank - 2]);
  } else {
    // Any other shape must be fully packed to be copied as a single row: [2, 3, 4] needs strides
    // 12, 4, 1. The stride of a dimension of size 1 is never stepped over, so it is ignored.
    long dense = 1;
    for (std::size_t d = rank; d-- > 0;) {
      if (shape[d] > 1 && strides[d] != dense) return elementWise(array);
      dense *= shape[d];
    }
  }
  std::vector<float> values(rows * columns);
  if (values.empty()) return values;
  // A single row is exempt because its stride is never used.
  if (rows > 1 && rowStride < columns) return elementWise(array);  // rows would overlap

  switch (array.dataType()) {
    case MLMultiArrayDataType::float32:
      platform::vDSP_mmov(static_cast<const float*>(array.dataPointer()), values.data(), columns,
                          rows, rowStride, columns);
      return values;
    case MLMultiArrayDataType::float16: {
      // The span ends with the last row's values, not its padding: 3 rows of 8 with stride 16 take
      // 8 + 32 = 40 values, not 48. Converting 48 could read beyond the array.
      std::vector<float> wide(columns + rowStride * (rows - 1));
      // Widens the whole span in one call, gaps included; the block copy after it drops the gaps.
      platform::vImageConvert_Planar16FtoPlanarF(
          static_cast<const std::uint16_t*>(array.dataPointer()), wide.data(), wide.size());
      platform::vDSP_mmov(wide.data(), values.data(), columns, rows, rowStride, columns);
      return values;
    }
    default:
      return elementWise(array);
  }
}

}  // namespace sonarelle
