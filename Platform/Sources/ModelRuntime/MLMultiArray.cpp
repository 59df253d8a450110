/*
 * Builds arrays over fresh or caller memory and reaches their elements through strides. Both
 * factories run the same shape and type checks before constructing, so the other methods rely on a
 * known element type, non-negative sizes and an element count that fits an int. An element access
 * goes in two steps: a linear or per-dimension index becomes an offset in elements, then that
 * offset is read or written through a switch on the data type, with double as the common number
 * type. The deallocator stored at construction releases the memory in the destructor.
 */
#include "ModelRuntime/MLMultiArray.h"

#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "ModelRuntime/MLModelError.h"
#include "Numerics/Float16.h"

namespace platform {
namespace {

constexpr std::size_t kDenseAlignment = 64;  // bytes; lets vector code read whole cache lines

MLModelError refused(const std::string& reason) {
  return MLModelError(MLModelError::Kind::generic, "Cannot make multi-array: " + reason + ".");
}

// elementCount is the product of the shape, or -1 when it does not fit an int.
long long elementCount(const std::vector<int>& shape) {
  long long count = 1;
  for (int size : shape) {
    // The count is at most the int maximum before each multiplication, so the product with another
    // int fits a long long and the test below sees the true value.
    count *= size;
    if (count > std::numeric_limits<int>::max()) return -1;
  }
  return count;
}

// The sign check must come before the count check: elementCount uses -1 as its overflow mark, and
// a negative size would make the product meaningless.
void checkShapeAndType(const std::vector<int>& shape, MLMultiArrayDataType dataType) {
  if (shape.empty()) throw refused("the shape is empty");
  for (int size : shape) {
    if (size < 0) throw refused("the shape has a negative dimension");
  }
  if (!isSupported(dataType)) throw refused("unsupported data type " + description(dataType));
  if (elementCount(shape) < 0) throw refused("too many elements");
}

// Truncates toward zero and clamps into the Int32 range; NaN gives 0.
int toInt32(double value) {
  if (std::isnan(value)) return 0;
  // The limits are compared before the cast because converting an out-of-range double to int is
  // undefined behaviour. 3e9 gives 2147483647, and -2.7 passes both tests and becomes -2.
  if (value >= static_cast<double>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  if (value <= static_cast<double>(std::numeric_limits<int>::min())) {
    return std::numeric_limits<int>::min();
  }
  return static_cast<int>(value);
}

}  // namespace

std::shared_ptr<MLMultiArray> MLMultiArray::make(std::vector<int> shape,
                                                 MLMultiArrayDataType dataType) {
  checkShapeAndType(shape, dataType);
  std::vector<int> strides(shape.size());
  int stride = 1;
  // Works from the last dimension, which is contiguous, to the first: shape [2, 3, 4] gives
  // strides [12, 4, 1]. A size of 0 counts as 1 here, so the strides of an empty array do not
  // collapse to 0.
  for (std::size_t k = shape.size(); k-- > 0;) {
    strides[k] = stride;
    stride *= shape[k] > 0 ? shape[k] : 1;
  }
  const std::size_t bytes = static_cast<std::size_t>(elementCount(shape)) * elementSize(dataType);
  // Rounds up to whole 64-byte blocks, so 100 bytes take 128. An empty array still gets one block
  // and therefore a non-null data pointer.
  const std::size_t allocated =
      bytes == 0 ? kDenseAlignment : (bytes + kDenseAlignment - 1) / kDenseAlignment * kDenseAlignment;
  void* data = nullptr;
  try {
    data = ::operator new(allocated, std::align_val_t(kDenseAlignment));
  } catch (const std::bad_alloc&) {
    throw refused("out of memory");
  }
  std::memset(data, 0, allocated);
  // Memory from the aligned operator new must go back through the aligned operator delete with the
  // same alignment, so the two calls have to change together.
  return std::make_shared<MLMultiArray>(Passkey{}, data, std::move(shape), dataType,
                                        std::move(strides), [](void* bytes) {
                                          ::operator delete(bytes,
                                                            std::align_val_t(kDenseAlignment));
                                        });
}

std::shared_ptr<MLMultiArray> MLMultiArray::make(void* dataPointer, std::vector<int> shape,
                                                 MLMultiArrayDataType dataType,
                                                 std::vector<int> strides,
                                                 Deallocator deallocator) {
  // All checks run before the deallocator is handed to an array, which is why a refused call
  // leaves the memory with the caller.
  checkShapeAndType(shape, dataType);
  if (strides.size() != shape.size()) throw refused("the strides do not match the shape");
  for (int stride : strides) {
    if (stride < 0) throw refused("a stride is negative");
  }
  if (dataPointer == nullptr && elementCount(shape) > 0) throw refused("the data pointer is null");
  return std::make_shared<MLMultiArray>(Passkey{}, dataPointer, std::move(shape), dataType,
                                        std::move(strides), std::move(deallocator));
}

// The count is taken from the member shape_, because the parameter has already been moved from.
// Members initialise in declaration order, so count_ must stay declared after shape_. The
// factories have already ruled out the -1 result.
MLMultiArray::MLMultiArray(Passkey, void* data, std::vector<int> shape,
                           MLMultiArrayDataType dataType, std::vector<int> strides,
                           Deallocator deallocator)
    : data_(data),
      shape_(std::move(shape)),
      dataType_(dataType),
      strides_(std::move(strides)),
      deallocator_(std::move(deallocator)),
      count_(static_cast<int>(elementCount(shape_))) {}

MLMultiArray::~MLMultiArray() {
  // Calling an empty std::function throws, so a view without a deallocator must be skipped here.
  if (deallocator_) deallocator_(data_);
}

std::size_t MLMultiArray::byteCount() const {
  if (count_ == 0) return 0;
  std::size_t extent = 0;
  // Takes the widest dimension instead of the element count, so row padding is included: shape [3,
  // 4] with strides [8, 1] has spans 24 and 4, which makes 96 bytes for Float32.
  for (std::size_t k = 0; k < shape_.size(); ++k) {
    const std::size_t span = static_cast<std::size_t>(shape_[k]) * static_cast<std::size_t>(strides_[k]);
    if (span > extent) extent = span;
  }
  return extent * elementSize(dataType_);
}

std::ptrdiff_t MLMultiArray::elementOffset(int index) const {
  assert(index >= 0 && index < count_ && "linear index out of range");
  std::ptrdiff_t offset = 0;
  // Peels off one index per dimension, the fastest-moving last one first. With shape [2, 3] and
  // strides [4, 1], index 5 gives 5 % 3 = 2, then 5 / 3 = 1, so the offset is 2 + 1 · 4 = 6. An
  // array with a zero dimension has no valid index, so the precondition also keeps the modulo from
  // dividing by zero.
  for (std::size_t k = shape_.size(); k-- > 0;) {
    offset += static_cast<std::ptrdiff_t>(index % shape_[k]) * strides_[k];
    index /= shape_[k];
  }
  return offset;
}

std::ptrdiff_t MLMultiArray::elementOffset(std::span<const int> indices) const {
  assert(indices.size() == shape_.size() && "one index per dimension");
  std::ptrdiff_t offset = 0;
  for (std::size_t k = 0; k < indices.size(); ++k) {
    assert(indices[k] >= 0 && indices[k] < shape_[k] && "index out of range");
    offset += static_cast<std::ptrdiff_t>(indices[k]) * strides_[k];
  }
  return offset;
}

double MLMultiArray::valueAt(std::ptrdiff_t offset) const {
  switch (dataType_) {
    case MLMultiArrayDataType::float16:
      // Float16 elements are stored as raw 16-bit patterns and need a conversion, unlike the other
      // types, which widen to double by themselves.
      return float16ToFloat32(static_cast<const std::uint16_t*>(data_)[offset]);
    case MLMultiArrayDataType::float32:
      return static_cast<const float*>(data_)[offset];
    case MLMultiArrayDataType::float64:
      return static_cast<const double*>(data_)[offset];
    case MLMultiArrayDataType::int32:
      return static_cast<const std::int32_t*>(data_)[offset];
  }
  // Not reached for arrays from the factories, which refuse every type outside the switch.
  return 0;
}

void MLMultiArray::setValueAt(std::ptrdiff_t offset, double value) {
  switch (dataType_) {
    case MLMultiArrayDataType::float16:
      static_cast<std::uint16_t*>(data_)[offset] = float32ToFloat16(static_cast<float>(value));
      return;
    case MLMultiArrayDataType::float32:
      static_cast<float*>(data_)[offset] = static_cast<float>(value);
      return;
    case MLMultiArrayDataType::float64:
      static_cast<double*>(data_)[offset] = value;
      return;
    case MLMultiArrayDataType::int32:
      static_cast<std::int32_t*>(data_)[offset] = toInt32(value);
      return;
  }
}

int MLMultiArray::Element::intValue() const { return toInt32(array_->valueAt(offset_)); }

}  // namespace platform
