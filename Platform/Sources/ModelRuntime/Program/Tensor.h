// Tensor is the runtime's value: a data type, a shape and element strides over shared storage.
// Storage is fp32 for every float type, int32 for every integer type, one byte per bool and a
// string list for text (see DataType.h). A tensor may view memory it does not own (a caller's
// array, the mapped weight file); its owner handle keeps that memory alive.
// Kernels read inputs through contiguous(), which returns the tensor itself when it is dense.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "DataType.h"

namespace platform::mil {

using Shape = std::vector<int64_t>;

int64_t elementCount(const Shape& shape);

// The most bytes one tensor may take. Sizes come from model files, so a larger one is refused
// before anything is allocated.
inline constexpr uint64_t kMaxTensorBytes = uint64_t{1} << 40;

// A size that cannot be held: a negative dimension where sizes must be known, or more than
// kMaxTensorBytes.
struct TensorSizeError : std::length_error {
  using std::length_error::length_error;
};

// The element count of `shape` at `elementBits` per element, multiplied with overflow checks.
// Unknown (-1) dimensions count as 1 when `unknownAllowed`; otherwise a negative dimension throws
// TensorSizeError, as does a size over kMaxTensorBytes.
int64_t checkedElementCount(const Shape& shape, int elementBits, bool unknownAllowed = false);
// The runtime's float to integer conversion: truncation toward zero, saturated at the limits of
// the integer type, NaN to 0 (what the platform's conversion instructions give).
int32_t saturatingInt32(double value);
int64_t saturatingInt64(double value);

// Bits one element of `type` takes in the runtime's storage (strings as their string objects).
int storageBits(DataType type);
Shape denseStrides(const Shape& shape);
std::string shapeText(const Shape& shape);

class Tensor {
 public:
  Tensor() = default;

  // A zero-filled dense tensor.
  static Tensor zeros(DataType type, Shape shape);
  // A dense tensor whose elements the caller writes before anyone reads them.
  static Tensor uninitialized(DataType type, Shape shape);
  // A view of memory in the storage kind of `type`; `owner` keeps it alive (may be null).
  static Tensor view(DataType type, Shape shape, Shape strides, void* data,
                     std::shared_ptr<void> owner);
  static Tensor scalarFloat(float value, DataType type = DataType::fp32);
  static Tensor scalarInt(int32_t value, DataType type = DataType::int32);
  static Tensor scalarBool(bool value);
  static Tensor text(std::vector<std::string> values, Shape shape);
  static Tensor vectorInt(const std::vector<int32_t>& values);
  // Uninitialised fp32 [N, C, H, W] held in blocks of 16 channels, [N][C/16][H][W][16], the
  // layout convolutions hand each other; C must be a multiple of 16. Such a tensor is not dense:
  // contiguous() and clone() give its dense copy, number() reads it.
  static Tensor channelBlocked(Shape shape);
  // This tensor's storage, which must hold exactly its elements, read as blocks of channels: for
  // a kernel that rewrites a tensor it alone holds in that layout.
  Tensor asChannelBlocked() const;

  bool empty() const { return data_ == nullptr && strings_.empty() && type_ != DataType::string; }
  DataType dataType() const { return type_; }
  StorageKind storage() const { return storageKind(type_); }
  const Shape& shape() const { return shape_; }
  const Shape& strides() const { return strides_; }
  int64_t rank() const { return static_cast<int64_t>(shape_.size()); }
  int64_t count() const { return elementCount(shape_); }
  bool isContiguous() const;
  bool isChannelBlocked() const { return channelBlocked_; }
  // Bytes per element of the storage kind.
  size_t elementSize() const;

  float* f32() { return static_cast<float*>(data_); }
  const float* f32() const { return static_cast<const float*>(data_); }
  int32_t* i32() { return static_cast<int32_t*>(data_); }
  const int32_t* i32() const { return static_cast<const int32_t*>(data_); }
  uint8_t* u8() { return static_cast<uint8_t*>(data_); }
  const uint8_t* u8() const { return static_cast<const uint8_t*>(data_); }
  void* raw() { return data_; }
  const void* raw() const { return data_; }
  const std::vector<std::string>& strings() const { return strings_; }

  // This tensor when dense, else a dense copy.
  Tensor contiguous() const;
  // A dense copy that owns its storage.
  Tensor clone() const;
  // The same storage under another shape; the tensor must be dense.
  Tensor reshaped(Shape shape) const;
  // The same values under another type of the same storage kind (fp16 <-> fp32 labels).
  Tensor relabeled(DataType type) const;
  // Element i in row-major order, converted; honours strides.
  double number(int64_t index) const;
  // All elements as int64 / double, row-major, honouring strides.
  std::vector<int64_t> toInts() const;
  std::vector<double> toDoubles() const;
  bool sharesStorageWith(const Tensor& other) const { return owner_ && owner_ == other.owner_; }
  const std::shared_ptr<void>& owner() const { return owner_; }

 private:
  DataType type_ = DataType::fp32;
  Shape shape_;
  Shape strides_;
  void* data_ = nullptr;
  std::shared_ptr<void> owner_;
  std::vector<std::string> strings_;
  bool channelBlocked_ = false;
};

// Allocates `bytes` of 64-byte aligned memory owned by the returned handle, zeroed on request.
// During a prediction it comes from the program's working memory (WorkingMemory.h), so repeated
// predictions do not fault fresh pages in for every intermediate tensor.
std::shared_ptr<void> allocateStorage(size_t bytes, bool zeroed = true);

}  // namespace platform::mil
