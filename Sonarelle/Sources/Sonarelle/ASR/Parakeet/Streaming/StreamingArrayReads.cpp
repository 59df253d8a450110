#include "ASR/Parakeet/Streaming/StreamingArrayReads.h"

#include "ASR/Parakeet/AsrTypes.h"
#include "Numerics/Float16.h"
#include "Shared/MLMultiArrayOperations.h"

namespace sonarelle::StreamingArrayReads {

std::shared_ptr<platform::MLMultiArray> frameColumn(const platform::MLMultiArray& source, int frame,
                                                    const std::string& name) {
  using platform::MLMultiArrayDataType;
  const std::vector<int>& shape = source.shape();
  if (shape.size() != 3 || shape[0] < 1 || frame < 0 || frame >= shape[2]) {
    throw ASRError::processingFailed("Cannot read frame " + std::to_string(frame) + " of " + name +
                                     " " + bracketedShape(shape));
  }
  const MLMultiArrayDataType type = source.dataType();
  if (type != MLMultiArrayDataType::float32 && type != MLMultiArrayDataType::float16) {
    throw ASRError::processingFailed("Unsupported data type of " + name + ": " +
                                     std::to_string(platform::rawValue(type)));
  }
  const int height = shape[1];
  auto column = platform::MLMultiArray::make({1, height, 1}, MLMultiArrayDataType::float32);
  float* out = static_cast<float*>(column->dataPointer());
  const std::vector<int>& strides = source.strides();
  const std::ptrdiff_t base = static_cast<std::ptrdiff_t>(strides[2]) * frame;
  const auto offset = [&](int c) { return base + static_cast<std::ptrdiff_t>(strides[1]) * c; };
  if (type == MLMultiArrayDataType::float32) {
    const float* in = static_cast<const float*>(source.dataPointer());
    for (int c = 0; c < height; ++c) out[c] = in[offset(c)];
  } else {
    const auto* in = static_cast<const std::uint16_t*>(source.dataPointer());
    for (int c = 0; c < height; ++c) out[c] = platform::float16ToFloat32(in[offset(c)]);
  }
  return column;
}

}  // namespace sonarelle::StreamingArrayReads
