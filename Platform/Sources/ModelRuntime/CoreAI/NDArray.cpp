/*
 * Allocates one contiguous block sized from a resolved descriptor and hands out views that point
 * into it. The element count fixed at construction sets the length of each view, and the typed
 * views check the scalar type before they reinterpret the bytes. Views do not own the memory, so
 * they must not outlive the array's storage.
 */
#include "ModelRuntime/CoreAI/NDArray.h"

#include "ModelRuntime/CoreAI/CoreAIError.h"

namespace platform {

NDArray::NDArray(const NDArrayDescriptor& descriptor) : descriptor_(descriptor) {
  if (descriptor.hasDynamicDimensions()) throw CoreAIError("an NDArray needs every dimension resolved");
  // Starting at 1 gives a rank-0 array one element, while any zero dimension makes the count 0.
  count_ = 1;
  for (std::int64_t size : descriptor.shape()) count_ *= static_cast<std::size_t>(size);
  const std::size_t bytes = count_ * scalarSize(descriptor.scalarType());
  // make_unique value-initialises the bytes, which is what zero-fills the tensor. An empty array
  // still gets one byte, so its storage pointer is not null.
  storage_ = std::make_unique<std::byte[]>(bytes == 0 ? 1 : bytes);
}

NDArray::MutableRawView NDArray::mutableRawView() {
  MutableRawView view;
  view.shape = shape();
  view.strides.assign(view.shape.size(), 1);
  // Runs from the last dimension back: shape [2, 3, 4] gives strides [12, 4, 1]. Rank 0 and rank 1
  // skip the body.
  for (std::size_t i = view.shape.size(); i-- > 1;) view.strides[i - 1] = view.strides[i] * view.shape[i];
  view.bytes = storage_.get();
  view.byteCount = count_ * scalarSize(scalarType());
  return view;
}

void NDArray::expect(NDArrayScalarType type) const {
  if (scalarType() != type) throw CoreAIError("NDArray read as another scalar type");
}

// Elements are exposed as raw 16-bit patterns, so callers convert to and from float themselves.
std::span<std::uint16_t> NDArray::float16Values() {
  expect(NDArrayScalarType::float16);
  return {reinterpret_cast<std::uint16_t*>(storage_.get()), count_};
}

std::span<const std::uint16_t> NDArray::float16Values() const {
  expect(NDArrayScalarType::float16);
  return {reinterpret_cast<const std::uint16_t*>(storage_.get()), count_};
}

std::span<std::int32_t> NDArray::int32Values() {
  expect(NDArrayScalarType::int32);
  return {reinterpret_cast<std::int32_t*>(storage_.get()), count_};
}

std::span<const std::int32_t> NDArray::int32Values() const {
  expect(NDArrayScalarType::int32);
  return {reinterpret_cast<const std::int32_t*>(storage_.get()), count_};
}

std::span<float> NDArray::float32Values() {
  expect(NDArrayScalarType::float32);
  return {reinterpret_cast<float*>(storage_.get()), count_};
}

std::span<const float> NDArray::float32Values() const {
  expect(NDArrayScalarType::float32);
  return {reinterpret_cast<const float*>(storage_.get()), count_};
}

}  // namespace platform
