// NDArray is a Core AI tensor: a dense row-major block of elements of one scalar type, made
// zero-filled from a descriptor without dynamic dimensions. Views give its raw bytes with shape
// and strides (in elements), or its elements typed. Movable, not copyable; moving keeps the
// element storage where it is, so views stay valid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ModelRuntime/CoreAI/NDArrayDescriptor.h"

namespace platform {

class NDArray {
 public:
  struct MutableRawView {
    std::vector<std::int64_t> shape;
    std::vector<std::int64_t> strides;  // in elements
    std::byte* bytes = nullptr;
    std::size_t byteCount = 0;
  };

  // Throws CoreAIError for a descriptor that still has dynamic dimensions.
  explicit NDArray(const NDArrayDescriptor& descriptor);
  NDArray(NDArray&&) noexcept = default;
  NDArray& operator=(NDArray&&) noexcept = default;

  const NDArrayDescriptor& descriptor() const { return descriptor_; }
  const std::vector<std::int64_t>& shape() const { return descriptor_.shape(); }
  NDArrayScalarType scalarType() const { return descriptor_.scalarType(); }
  std::size_t count() const { return count_; }

  MutableRawView mutableRawView();

  // Typed views of every element; each throws CoreAIError for another scalar type.
  std::span<std::uint16_t> float16Values();
  std::span<const std::uint16_t> float16Values() const;
  std::span<std::int32_t> int32Values();
  std::span<const std::int32_t> int32Values() const;
  std::span<float> float32Values();
  std::span<const float> float32Values() const;

 private:
  void expect(NDArrayScalarType type) const;

  NDArrayDescriptor descriptor_;
  std::size_t count_ = 0;
  std::unique_ptr<std::byte[]> storage_;
};

}  // namespace platform
