/*
 * Runs the model on one padded chunk and turns each frame's class scores into speaker flags. The
 * samples are copied into an aligned input array that the feature provider passes to the model;
 * the output's layout is then checked, because decoding walks its memory through a raw pointer.
 * The result keeps the raw output next to the decoded grid.
 */
#include "Diarizer/Segmentation/SegmentationProcessor.h"

#include <algorithm>
#include <array>
#include <string>

#include "Diarizer/Core/DiarizerError.h"
#include "ModelRuntime/MLMultiArray.h"
#include "Shared/MLMultiArrayOperations.h"
#include "Shared/ZeroCopyDiarizerFeatureProvider.h"

namespace sonarelle {
namespace {

// The local speakers of each powerset class; -1 ends a list.
constexpr std::array<std::array<int, 2>, 7> kPowerset = {{
    {-1, -1}, {0, -1}, {1, -1}, {2, -1}, {0, 1}, {0, 2}, {1, 2}}};

// Checks that `output` is what decoding may read: Float32 [batch, frames, classes ≤ 7] whose rows
// lie one after the other.
void checkSegmentsLayout(const platform::MLMultiArray& output) {
  // The type and rank tests come first because the later checks index three dimensions. The class
  // limit keeps the winning class inside kPowerset.
  const std::vector<int>& shape = output.shape();
  if (output.dataType() != platform::MLMultiArrayDataType::float32 || shape.size() != 3) {
    throw DiarizerError::processingFailed(
        "Segmentation output must be a Float32 array of shape [batch, frames, classes]");
  }
  if (shape[2] > static_cast<int>(kPowerset.size())) {
    throw DiarizerError::processingFailed("Segmentation output has " + std::to_string(shape[2]) +
                                          " classes; at most 7 are supported");
  }
  const std::vector<int>& strides = output.strides();
  // The stride of a dimension with at most one entry is ignored, since no step is ever taken along
  // it. For shape [2, 10, 7] the strides must be 70, 7 and 1.
  const bool rowsContiguous = (shape[2] <= 1 || strides[2] == 1) &&
                              (shape[1] <= 1 || strides[1] == shape[2]) &&
                              (shape[0] <= 1 || strides[0] == shape[1] * shape[2]);
  if (!rowsContiguous) {
    throw DiarizerError::processingFailed("Segmentation output rows are not contiguous");
  }
}

}  // namespace

SegmentationProcessor::SegmentationProcessor()
    : logger_("Segmentation"), memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

SegmentationProcessor::Segments SegmentationProcessor::getSegments(
    std::span<const float> audioChunk, platform::MLModel& segmentationModel, int chunkSize) const {
  auto input = memoryOptimizer_->createAlignedArray({1, 1, chunkSize},
                                                     platform::MLMultiArrayDataType::float32);
  // Samples past chunkSize are left out, and a shorter chunk leaves a tail for the padding to
  // fill.
  const std::size_t copied = std::min(audioChunk.size(), static_cast<std::size_t>(chunkSize));
  memoryOptimizer_->optimizedCopy(audioChunk.first(copied), *input, 0, /*pad=*/true);
  prefetchToNeuralEngine(*input);

  const ZeroCopyDiarizerFeatureProvider provider({{"audio", platform::MLFeatureValue(input)}});
  std::shared_ptr<platform::MLFeatureProvider> output = segmentationModel.prediction(provider);
  std::optional<platform::MLFeatureValue> value = output->featureValue("segments");
  std::shared_ptr<platform::MLMultiArray> scores = value ? value->multiArrayValue() : nullptr;
  if (!scores) {
    throw DiarizerError::processingFailed("Missing segments output from segmentation model");
  }
  checkSegmentsLayout(*scores);

  const int batch = scores->shape()[0];
  const int frames = scores->shape()[1];
  const int classes = scores->shape()[2];
  const float* data = static_cast<const float*>(scores->dataPointer());
  Segments result{std::vector<std::vector<std::vector<float>>>(
                      batch, std::vector<std::vector<float>>(
                                 frames, std::vector<float>(localSpeakerCount, 0.0f))),
                  output};
  for (int b = 0; b < batch; ++b) {
    for (int f = 0; f < frames; ++f) {
      // Without classes there is no score to read, so the frame keeps its zeros.
      if (classes == 0) continue;
      // Widening b before the multiplication keeps the offset from overflowing int. For b = 1, f =
      // 2, 10 frames and 7 classes, the row starts at (10 + 2) × 7 = 84.
      const float* row = data + (static_cast<std::ptrdiff_t>(b) * frames + f) * classes;
      int best = 0;
      for (int c = 1; c < classes; ++c) {
        if (row[c] > row[best]) best = c;
      }
      // Class 4 holds {0, 1} and yields the row {1, 1, 0}; class 0 holds only -1 entries and
      // leaves silence.
      for (int speaker : kPowerset[best]) {
        if (speaker >= 0) result.segments[b][f][speaker] = 1.0f;
      }
    }
  }
  return result;
}

}  // namespace sonarelle
