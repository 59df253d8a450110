/*
 * Builds tensors over shared storage, copies them into dense form and reads their elements
 * whatever their layout. The allocating factories check the size first, then derive strides, then
 * take memory from allocateStorage. Copying a Tensor copies its owner handle, so reshaped,
 * relabeled and asChannelBlocked give aliases of the same memory, while clone gives memory of its
 * own. Strides count elements, not bytes, and say nothing about a channel-blocked tensor, whose
 * flag has to be tested before they are used.
 */
#include "Tensor.h"

#include <cassert>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <cstring>
#include <new>

#include "WorkingMemory.h"

namespace platform::mil {

int64_t elementCount(const Shape& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

int64_t checkedElementCount(const Shape& shape, int elementBits, bool unknownAllowed) {
  // The limit is compared in bits, 2^43, so that element sizes need no division.
  const uint64_t limitBits = kMaxTensorBytes * 8;
  uint64_t count = 1;
  bool overflow = false, empty = false;
  for (int64_t d : shape) {
    if (d < 0) {
      if (d == -1 && unknownAllowed) continue;
      std::string text = "dimension ";
      text.append(std::to_string(d)).append(" is negative");
      throw TensorSizeError(text);
    }
    if (d == 0) empty = true;
    // Once a zero is seen the product no longer matters, but the loop goes on so that a later
    // negative dimension still throws. [0, -3] throws, while a huge shape with a zero in it counts
    // 0.
    if (empty) continue;
    // The flag stays set because a wrapped count could look small again after further dimensions.
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(d), &count) || count > limitBits) overflow = true;
  }
  if (empty) return 0;
  uint64_t bits = 0;
  if (overflow || __builtin_mul_overflow(count, static_cast<uint64_t>(elementBits), &bits) || bits > limitBits) {
    std::string text = "a tensor of shape ";
    text.append(shapeText(shape)).append(" would take more than 2^40 bytes");
    throw TensorSizeError(text);
  }
  return static_cast<int64_t>(count);
}

// The limits are tested before the cast, since converting a NaN or an out-of-range double to an
// integer is undefined in C++.
int32_t saturatingInt32(double value) {
  if (std::isnan(value)) return 0;
  if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

int64_t saturatingInt64(double value) {
  if (std::isnan(value)) return 0;
  if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  // The literal rounds to 2^63 as a double, so this comparison catches 2^63 itself, and each
  // double below it fits in int64.
  if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(value);
}

// Row-major strides in elements, built from the last dimension back: [2, 3, 4] gives [12, 4, 1]. A
// scalar's empty shape gives empty strides.
Shape denseStrides(const Shape& shape) {
  Shape strides(shape.size(), 1);
  int64_t s = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    strides[i] = s;
    s *= shape[i];
  }
  return strides;
}

std::string shapeText(const Shape& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) text += ", ";
    text += shape[i] < 0 ? "?" : std::to_string(shape[i]);
  }
  return text + "]";
}

std::shared_ptr<void> allocateStorage(size_t bytes, bool zeroed) {
  if (bytes > kMaxTensorBytes) {
    std::string text = "a buffer of ";
    text.append(std::to_string(bytes)).append(" bytes is more than 2^40 bytes");
    throw TensorSizeError(text);
  }
  // aligned_alloc wants a size that is a multiple of the alignment: 100 becomes 128. Zero becomes
  // 64, so an empty tensor still asks for a real block. The limit checked above keeps the addition
  // from wrapping.
  size_t rounded = (bytes + 63) / 64 * 64;
  if (rounded == 0) rounded = 64;
  // The working memory gets the rounded size, and its handle takes the place of the one that calls
  // free below.
  if (std::shared_ptr<WorkingMemory> memory = WorkingMemory::current()) return memory->allocate(rounded, zeroed);
  void* p = std::aligned_alloc(64, rounded);
  if (!p) throw std::bad_alloc();
  if (zeroed) std::memset(p, 0, rounded);
  return std::shared_ptr<void>(p, [](void* q) { std::free(q); });
}

namespace {

size_t storageBytes(StorageKind kind) {
  switch (kind) {
    case StorageKind::f32:
    case StorageKind::i32:
      return 4;
    case StorageKind::u8:
      return 1;
    case StorageKind::text:
      // Strings live in the tensor's own vector, not in raw storage.
      return 0;
  }
  return 0;
}

}  // namespace

int storageBits(DataType type) {
  return type == DataType::string ? static_cast<int>(sizeof(std::string) * 8)
                                  : static_cast<int>(storageBytes(storageKind(type)) * 8);
}

Tensor Tensor::zeros(DataType type, Shape shape) {
  checkedElementCount(shape, storageBits(type));
  Tensor t;
  t.type_ = type;
  // Strides are computed before the shape is moved away.
  t.strides_ = denseStrides(shape);
  t.shape_ = std::move(shape);
  if (type == DataType::string) {
    t.strings_.resize(static_cast<size_t>(t.count()));
    return t;
  }
  t.owner_ = allocateStorage(static_cast<size_t>(t.count()) * storageBytes(storageKind(type)));
  t.data_ = t.owner_.get();
  return t;
}

Tensor Tensor::uninitialized(DataType type, Shape shape) {
  // String objects must be constructed before use, so text has no uninitialised form and gets
  // empty strings.
  if (type == DataType::string) return zeros(type, std::move(shape));
  checkedElementCount(shape, storageBits(type));
  Tensor t;
  t.type_ = type;
  t.strides_ = denseStrides(shape);
  t.shape_ = std::move(shape);
  t.owner_ = allocateStorage(static_cast<size_t>(t.count()) * storageBytes(storageKind(type)), false);
  t.data_ = t.owner_.get();
  return t;
}

Tensor Tensor::channelBlocked(Shape shape) {
  assert(shape.size() == 4 && shape[1] % 16 == 0 && "channel blocks need [N, C, H, W] with C a multiple of 16");
  Tensor t = uninitialized(DataType::fp32, std::move(shape));
  // Only the flag marks the layout; strides_ keeps the dense values, which do not locate elements
  // here.
  t.channelBlocked_ = true;
  return t;
}

// No element moves: the result aliases this storage, and the values already there are read at
// other positions. The strides are reset to dense ones whatever they were.
Tensor Tensor::asChannelBlocked() const {
  assert(shape_.size() == 4 && shape_[1] % 16 == 0 && storage() == StorageKind::f32 && "channel blocks need fp32 [N, C, H, W]");
  Tensor t = *this;
  t.strides_ = denseStrides(shape_);
  t.channelBlocked_ = true;
  return t;
}

// Takes shape, strides and pointer as given, without a size check. With a null owner the caller
// must keep the memory alive for as long as the view and its copies.
Tensor Tensor::view(DataType type, Shape shape, Shape strides, void* data,
                    std::shared_ptr<void> owner) {
  Tensor t;
  t.type_ = type;
  t.shape_ = std::move(shape);
  t.strides_ = std::move(strides);
  t.data_ = data;
  t.owner_ = std::move(owner);
  return t;
}

Tensor Tensor::scalarFloat(float value, DataType type) {
  // An empty shape has a count of 1, the empty product, so there is one element to write. The type
  // must be one stored as fp32.
  Tensor t = zeros(type, {});
  t.f32()[0] = value;
  return t;
}

Tensor Tensor::scalarInt(int32_t value, DataType type) {
  Tensor t = zeros(type, {});
  t.i32()[0] = value;
  return t;
}

Tensor Tensor::scalarBool(bool value) {
  Tensor t = zeros(DataType::boolean, {});
  t.u8()[0] = value ? 1 : 0;
  return t;
}

Tensor Tensor::text(std::vector<std::string> values, Shape shape) {
  Tensor t;
  t.type_ = DataType::string;
  t.strides_ = denseStrides(shape);
  t.shape_ = std::move(shape);
  t.strings_ = std::move(values);
  return t;
}

Tensor Tensor::vectorInt(const std::vector<int32_t>& values) {
  Tensor t = zeros(DataType::int32, {static_cast<int64_t>(values.size())});
  if (!values.empty()) std::memcpy(t.i32(), values.data(), values.size() * sizeof(int32_t));
  return t;
}

size_t Tensor::elementSize() const { return storageBytes(storage()); }

namespace {

// Where element (n, c, h, w) of a channel-blocked tensor of `shape` is held.
int64_t blockedOffset(const Shape& shape, int64_t n, int64_t c, int64_t h, int64_t w) {
  // In shape [1, 32, 2, 3], element (0, 17, 1, 2) lies in block 1, row 1, column 2: ((1 · 2 + 1) ·
  // 3 + 2) · 16 + 1 = 177.
  return (((n * (shape[1] / 16) + c / 16) * shape[2] + h) * shape[3] + w) * 16 + c % 16;
}

}  // namespace

bool Tensor::isContiguous() const {
  if (channelBlocked_) return false;
  int64_t expected = 1;
  for (size_t i = shape_.size(); i-- > 0;) {
    // The stride of a dimension of size 1 is ignored, as its index is always 0 and the stride
    // never moves the offset.
    if (shape_[i] != 1 && strides_[i] != expected) return false;
    expected *= shape_[i];
  }
  return true;
}

Tensor Tensor::contiguous() const {
  if (type_ == DataType::string || isContiguous()) return *this;
  return clone();
}

Tensor Tensor::clone() const {
  Tensor out = uninitialized(type_, shape_);
  if (type_ == DataType::string) {
    out.strings_ = strings_;
    return out;
  }
  const size_t size = elementSize();
  const int64_t n = count();
  if (n == 0) return out;
  if (isContiguous()) {
    std::memcpy(out.data_, data_, static_cast<size_t>(n) * size);
    return out;
  }
  if (channelBlocked_) {
    // number() undoes the blocking one element at a time; an fp32 value passes through double
    // unchanged.
    for (int64_t i = 0; i < n; ++i) out.f32()[i] = static_cast<float>(number(i));
    return out;
  }
  // Walk the source through its strides, innermost dimension in one loop.
  const size_t rank = shape_.size();
  std::vector<int64_t> index(rank, 0);
  const auto* src = static_cast<const uint8_t*>(data_);
  auto* dst = static_cast<uint8_t*>(out.data_);
  // The rank is at least 1 here, because a scalar counts as contiguous, and inner is at least 1
  // because empty tensors have returned, so the loop below advances.
  const int64_t inner = shape_[rank - 1];
  const int64_t innerStride = strides_[rank - 1];
  for (int64_t written = 0; written < n; written += inner) {
    int64_t offset = 0;
    for (size_t d = 0; d + 1 < rank; ++d) offset += index[d] * strides_[d];
    // Four-byte elements, float or integer, are copied as raw bits, so NaN payloads survive.
    if (size == 4) {
      const auto* s = reinterpret_cast<const uint32_t*>(src) + offset;
      auto* o = reinterpret_cast<uint32_t*>(dst) + written;
      for (int64_t i = 0; i < inner; ++i) o[i] = s[i * innerStride];
    } else {
      const uint8_t* s = src + offset;
      uint8_t* o = dst + written;
      for (int64_t i = 0; i < inner; ++i) o[i] = s[i * innerStride];
    }
    // Steps the outer indices like an odometer: with shape [2, 3, 4], index [0, 2] carries over to
    // [1, 0].
    for (size_t d = rank - 1; d-- > 0;) {
      if (++index[d] < shape_[d]) break;
      index[d] = 0;
    }
  }
  return out;
}

Tensor Tensor::reshaped(Shape shape) const {
  // Strides are replaced by dense ones, so storage with gaps or another order would be misread.
  // The new shape must have the same element count.
  assert(isContiguous() && "reshaped needs a dense tensor");
  Tensor t = *this;
  t.strides_ = denseStrides(shape);
  t.shape_ = std::move(shape);
  return t;
}

Tensor Tensor::relabeled(DataType type) const {
  assert(storageKind(type) == storage() && "relabel keeps the storage kind");
  Tensor t = *this;
  t.type_ = type;
  return t;
}

double Tensor::number(int64_t index) const {
  if (channelBlocked_) {
    const int64_t w = index % shape_[3], h = index / shape_[3] % shape_[2];
    const int64_t c = index / (shape_[3] * shape_[2]) % shape_[1], n = index / (shape_[3] * shape_[2] * shape_[1]);
    return f32()[blockedOffset(shape_, n, c, h, w)];
  }
  int64_t offset = 0;
  // Peels the index from the last dimension. With shape [2, 3] and strides [1, 2], index 4 gives 1
  // · 2, then 1 · 1, so offset 3.
  for (size_t d = shape_.size(); d-- > 0;) {
    offset += (index % shape_[d]) * strides_[d];
    index /= shape_[d];
  }
  switch (storage()) {
    case StorageKind::f32:
      return f32()[offset];
    case StorageKind::i32:
      return i32()[offset];
    case StorageKind::u8:
      return u8()[offset];
    case StorageKind::text:
      return 0;
  }
  return 0;
}

std::vector<int64_t> Tensor::toInts() const {
  std::vector<int64_t> values(static_cast<size_t>(count()));
  // Fractions are cut toward zero, so -2.7 becomes -2; string elements read as 0.
  for (int64_t i = 0; i < count(); ++i) values[i] = saturatingInt64(number(i));
  return values;
}

std::vector<double> Tensor::toDoubles() const {
  std::vector<double> values(static_cast<size_t>(count()));
  for (int64_t i = 0; i < count(); ++i) values[i] = number(i);
  return values;
}

}  // namespace platform::mil
