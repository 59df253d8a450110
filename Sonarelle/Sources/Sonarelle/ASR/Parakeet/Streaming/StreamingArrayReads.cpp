/*
 * Copies one frame of a three-dimensional model output into a newly allocated array. The source
 * passes through a chain of checks, each raising its own error, and the copy starts only after the
 * last one.
 */
#include "ASR/Parakeet/Streaming/StreamingArrayReads.h"

#include "ASR/Parakeet/AsrTypes.h"
#include "Shared/MLMultiArrayOperations.h"
#include "Shared/ModelOutputReader.h"

namespace sonarelle::StreamingArrayReads {

std::shared_ptr<platform::MLMultiArray> frameColumn(const platform::MLMultiArray& source, int frame,
                                                    const std::string& name) {
  using platform::MLMultiArrayDataType;
  const std::vector<int>& shape = source.shape();
  const ModelOutputReader reader(source, 3, 3, ModelOutputReader::floats);
  // The rank test must come first: it short-circuits, so shape[2] is read only when three
  // dimensions exist.
  if (shape.size() != 3 || reader.fault() == ModelOutputReader::Fault::emptyDimension || frame < 0 ||
      frame >= shape[2]) {
    throw ASRError::processingFailed("Cannot read frame " + std::to_string(frame) + " of " + name +
                                     " " + bracketedShape(shape));
  }
  if (reader.fault() == ModelOutputReader::Fault::dataType) {
    throw ASRError::processingFailed("Unsupported data type of " + name + ": " +
                                     std::to_string(platform::rawValue(source.dataType())));
  }
  if (!reader.readable()) throw ASRError::processingFailed(reader.refusal(name));
  auto column = platform::MLMultiArray::make({1, shape[1], 1}, MLMultiArrayDataType::float32);
  // Holds the frame index fixed and walks the channels: with shape [1, 512, 4] and frame 3 it
  // reads [0, 0, 3] to [0, 511, 3].
  reader.copyLine({0, 0, frame}, 1, shape[1], static_cast<float*>(column->dataPointer()));
  return column;
}

}  // namespace sonarelle::StreamingArrayReads
