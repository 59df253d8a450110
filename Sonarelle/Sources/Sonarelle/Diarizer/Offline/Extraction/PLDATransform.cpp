/*
 * Turns embeddings into PLDA rows by way of fixed-width model batches. The list form of transform
 * checks every vector, runs the zero-input warm-up, then cuts the list into slices and gathers the
 * rows that transformBatch returns, so row order follows input order. The single form wraps its
 * vector in a one-element list and takes the same path. transformBatch relies on the size check
 * made beforehand, because it copies a fixed number of floats per embedding. score works on
 * finished rows and never calls the model.
 */
#include "Diarizer/Offline/Extraction/PLDATransform.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <string>

#include "Concurrency/Task.h"
#include "Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "Diarizer/Offline/Utils/CosineSimilarity.h"
#include "ModelRuntime/MLMultiArray.h"
#include "Shared/MLMultiArrayOperations.h"
#include "Shared/ModelOutputReader.h"
#include "Shared/ZeroCopyDiarizerFeatureProvider.h"

namespace sonarelle {

namespace {

using platform::MLMultiArrayDataType;

OfflineDiarizationError wrongDimension(const char* noun, int expected, size_t got) {
  return {OfflineDiarizationError::Kind::invalidConfiguration,
          "Expected " + std::to_string(expected) + noun + std::to_string(got)};
}

}  // namespace

PLDATransform::PLDATransform(std::shared_ptr<platform::MLModel> pldaRhoModel,
                             std::vector<double> psi)
    : pldaRhoModel(std::move(pldaRhoModel)),
      psi(std::move(psi)),
      memoryOptimizer(std::make_shared<ANEMemoryOptimizer>()) {}

std::vector<std::vector<double>> PLDATransform::transform(
    const std::vector<std::vector<float>>& embeddings) const {
  if (embeddings.empty()) return {};
  for (const std::vector<float>& embedding : embeddings) {
    // The whole list is checked before the first batch because transformBatch copies
    // embeddingDimension floats from each vector without looking at its size; a shorter vector
    // would be read past its end.
    if (static_cast<int>(embedding.size()) != embeddingDimension) {
      throw wrongDimension("-dim embeddings, got ", embeddingDimension, embedding.size());
    }
  }
  try {
    performWarmup();
  } catch (const std::exception& error) {
    logger.debug(std::string("PLDA warmup skipped due to error: ") + error.what());
  }
  std::vector<std::vector<double>> rows;
  rows.reserve(embeddings.size());
  const std::span<const std::vector<float>> all(embeddings);
  // With 70 embeddings the batches start at 0, 32 and 64 and hold 32, 32 and 6 rows; the min keeps
  // the last subspan inside the list.
  for (size_t start = 0; start < all.size(); start += static_cast<size_t>(maxBatchSize)) {
    platform::Task::checkCancellation();
    const size_t count = std::min(all.size() - start, static_cast<size_t>(maxBatchSize));
    for (std::vector<double>& row : transformBatch(all.subspan(start, count))) {
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

std::vector<double> PLDATransform::transform(const std::vector<float>& embedding) const {
  if (static_cast<int>(embedding.size()) != embeddingDimension) {
    throw wrongDimension("-dim embedding, got ", embeddingDimension, embedding.size());
  }
  std::vector<std::vector<double>> rows = transform(std::vector<std::vector<float>>{embedding});
  return rows.empty() ? std::vector<double>() : std::move(rows.front());
}

double PLDATransform::score(const std::vector<double>& a, const std::vector<double>& b) const {
  // Once `a` has rhoDimension values, comparing `b` with `a` is enough to fix both lengths before
  // the cosine runs.
  if (static_cast<int>(a.size()) != rhoDimension || b.size() != a.size()) return 0;
  return cosineSimilarity<double>(a, b);
}

void PLDATransform::performWarmup() const {
  // The key carries the dimension, so a different embeddingDimension asks for its buffer under
  // another name. The prediction's result is dropped; only the act of running the model matters
  // here.
  auto input = memoryOptimizer->getPooledBuffer(
      "offline_plda_warmup_embedding_" + std::to_string(embeddingDimension),
      {1, embeddingDimension}, MLMultiArrayDataType::float32);
  resetData(*input, 0);
  const ZeroCopyDiarizerFeatureProvider provider({{"embeddings", platform::MLFeatureValue(input)}});
  prefetchToNeuralEngine(*input);
  pldaRhoModel->prediction(provider);
}

std::vector<std::vector<double>> PLDATransform::transformBatch(
    std::span<const std::vector<float>> batch) const {
  if (batch.empty()) return {};
  const int n = static_cast<int>(batch.size());
  if (n > maxBatchSize) {
    throw OfflineDiarizationError(OfflineDiarizationError::Kind::invalidBatchSize,
                                  "PldaRho batch size must be <= " + std::to_string(maxBatchSize) +
                                      ", got " + std::to_string(n));
  }
  // The array has exactly n rows, so a short last batch is predicted without padding rows that
  // would have to be removed from the output.
  auto input = memoryOptimizer->createAlignedArray({n, embeddingDimension},
                                                   MLMultiArrayDataType::float32);
  float* rows = static_cast<float*>(input->dataPointer());
  for (int i = 0; i < n; ++i) {
    // Rows are placed by the array's own stride, counted in floats, since an aligned array may
    // leave a gap between rows. With a stride of 256, row 3 starts at element 768.
    std::memcpy(rows + static_cast<std::ptrdiff_t>(i) * input->strides()[0],
                batch[static_cast<size_t>(i)].data(),
                static_cast<size_t>(embeddingDimension) * sizeof(float));
  }
  const ZeroCopyDiarizerFeatureProvider provider({{"embeddings", platform::MLFeatureValue(input)}});
  prefetchToNeuralEngine(*input);
  std::shared_ptr<platform::MLFeatureProvider> output = pldaRhoModel->predictionAsync(provider);
  std::optional<platform::MLFeatureValue> value = output->featureValue("rho");
  std::shared_ptr<platform::MLMultiArray> rho = value ? value->multiArrayValue() : nullptr;
  // Six embeddings need 6 × 128 = 768 values. A larger output passes the check, and only its first
  // n rows are used.
  const size_t needed = static_cast<size_t>(n) * static_cast<size_t>(rhoDimension);
  // Float32 in row-major order; an array that is not, or is too short, cannot be read safely.
  if (!rho || rho->dataType() != MLMultiArrayDataType::float32 ||
      static_cast<size_t>(rho->count()) < needed) {
    throw OfflineDiarizationError(OfflineDiarizationError::Kind::processingFailed,
                                  "PldaRho model did not produce rho output");
  }
  const ModelOutputReader reader(*rho, 1, ModelOutputReader::anyRank);
  if (!reader.readable()) {
    throw OfflineDiarizationError(OfflineDiarizationError::Kind::processingFailed,
                                  "PldaRho " + reader.refusal("rho"));
  }
  // scratch is lent to the reader and has to live as long as `values` is read, because the
  // returned pointer may refer to it.
  std::vector<float> scratch;
  const float* values = reader.all(scratch);
  std::vector<std::vector<double>> result(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const float* row = values + static_cast<std::ptrdiff_t>(i) * rhoDimension;
    // Each row is copied and widened from float to double, so the result does not depend on the
    // model's output array after the return.
    result[static_cast<size_t>(i)].assign(row, row + rhoDimension);
  }
  return result;
}

}  // namespace sonarelle
