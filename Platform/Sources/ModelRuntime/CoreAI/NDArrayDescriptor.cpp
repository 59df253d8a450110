/*
 * Implements the shape rules of a tensor descriptor: negative sizes are open, and resolving checks
 * a concrete shape against them before building a new descriptor. The original descriptor stays
 * unchanged and can be resolved again for another run.
 */
#include "ModelRuntime/CoreAI/NDArrayDescriptor.h"

#include <string>
#include <utility>

#include "ModelRuntime/CoreAI/CoreAIError.h"

namespace platform {

namespace {

std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  text += "]";
  return text;
}

}  // namespace

// Every type other than float16 counts as 4 bytes, so a new scalar type of another width needs its
// own case here.
std::size_t scalarSize(NDArrayScalarType type) { return type == NDArrayScalarType::float16 ? 2 : 4; }

NDArrayDescriptor::NDArrayDescriptor(NDArrayScalarType scalarType, std::vector<std::int64_t> shape)
    : scalarType_(scalarType), shape_(std::move(shape)) {}

bool NDArrayDescriptor::hasDynamicDimensions() const {
  for (std::int64_t size : shape_) {
    if (size < 0) return true;
  }
  return false;
}

NDArrayDescriptor NDArrayDescriptor::resolvingDynamicDimensions(const std::vector<std::int64_t>& shape) const {
  bool fits = shape.size() == shape_.size();
  // A rank mismatch clears fits first, so shape_ is not indexed past its end. Against [-1, 4], [3,
  // 4] and [0, 4] fit, while [3, 5] fails at the second dimension.
  for (std::size_t i = 0; fits && i < shape.size(); ++i) {
    fits = shape[i] >= 0 && (shape_[i] < 0 || shape_[i] == shape[i]);
  }
  if (!fits) {
    std::string message = "shape ";
    message += shapeText(shape);
    message += " does not resolve ";
    message += shapeText(shape_);
    throw CoreAIError(message);
  }
  return NDArrayDescriptor(scalarType_, shape);
}

}  // namespace platform
