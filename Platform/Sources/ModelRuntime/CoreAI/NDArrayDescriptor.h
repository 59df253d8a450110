// NDArrayDescriptor describes a Core AI tensor: its scalar type and shape, in which −1 (any
// negative size) marks a dimension each run chooses. A plain value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

enum class NDArrayScalarType { int32, float16, float32 };

// Bytes per element of `type`.
std::size_t scalarSize(NDArrayScalarType type);

class NDArrayDescriptor {
 public:
  NDArrayDescriptor(NDArrayScalarType scalarType, std::vector<std::int64_t> shape);

  NDArrayScalarType scalarType() const { return scalarType_; }
  const std::vector<std::int64_t>& shape() const { return shape_; }
  bool hasDynamicDimensions() const;

  // resolvingDynamicDimensions is this descriptor with the concrete `shape`. Throws CoreAIError
  // when the rank differs, a fixed dimension has another size, or a size is negative.
  NDArrayDescriptor resolvingDynamicDimensions(const std::vector<std::int64_t>& shape) const;

  bool operator==(const NDArrayDescriptor&) const = default;

 private:
  NDArrayScalarType scalarType_;
  std::vector<std::int64_t> shape_;
};

}  // namespace platform
