// MLMultiArray is the multi-dimensional array that models take and return. It is a shared
// object (always held by std::shared_ptr, compared by identity): feature values, providers and
// pools hand the same array around without copying its elements.
//
// Geometry: `shape` has one size per dimension and `strides` one distance in elements per
// dimension, so element (i0, …, in−1) lies at element offset Σ ik · strides[k] from
// dataPointer(). Arrays made by shape and type are dense row-major; arrays made over caller
// memory may have any non-negative strides, padded rows included. Number subscripts walk the
// elements in row-major order of the shape and honour the strides.
//
// Threading: an array takes no locks. One thread at a time may write it; readers must not run
// alongside a writer.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "ModelRuntime/MLMultiArrayDataType.h"

namespace platform {

class MLMultiArray {
 public:
  // Called once with the data pointer when an array made over caller memory is released.
  using Deallocator = std::function<void(void* bytes)>;

  // make allocates a dense row-major, zero-filled array. Throws MLModelError (generic) for an
  // empty shape, a negative dimension, an unsupported data type or a size that cannot be had.
  static std::shared_ptr<MLMultiArray> make(std::vector<int> shape, MLMultiArrayDataType dataType);

  // make builds an array over caller memory, which must cover byteCount() bytes. `deallocator`
  // may be empty (a view that owns nothing). Throws MLModelError (generic) when the shape is empty or has a negative size, the
  // strides are not one non-negative number per dimension, the type is unsupported, or the
  // pointer is null for a non-empty array; the memory then stays the caller's and the
  // deallocator is not called.
  static std::shared_ptr<MLMultiArray> make(void* dataPointer, std::vector<int> shape,
                                            MLMultiArrayDataType dataType,
                                            std::vector<int> strides, Deallocator deallocator);

  ~MLMultiArray();
  MLMultiArray(const MLMultiArray&) = delete;
  MLMultiArray& operator=(const MLMultiArray&) = delete;

  const std::vector<int>& shape() const { return shape_; }
  // strides are in elements, one per dimension.
  const std::vector<int>& strides() const { return strides_; }
  MLMultiArrayDataType dataType() const { return dataType_; }
  // count is the product of the shape.
  int count() const { return count_; }
  void* dataPointer() { return data_; }
  const void* dataPointer() const { return data_; }

  // byteCount is the strided extent of the array: the largest strides[k] · shape[k] in elements,
  // times the element size (0 when a dimension is 0). A [1, 10] Float32 array with strides
  // [16, 1] spans 64 bytes; the same shape packed densely spans 40.
  std::size_t byteCount() const;

  // withUnsafeBytes lends the array's bytes, byteCount() long, for reading.
  template <typename Body>
  decltype(auto) withUnsafeBytes(Body&& body) const {
    return body(std::span<const std::byte>(static_cast<const std::byte*>(data_), byteCount()));
  }
  // withUnsafeMutableBytes lends the bytes for writing, with the strides.
  template <typename Body>
  decltype(auto) withUnsafeMutableBytes(Body&& body) {
    return body(std::span<std::byte>(static_cast<std::byte*>(data_), byteCount()), strides_);
  }

  // elementOffset is the offset in elements of the element at row-major linear index `index`
  // (precondition: 0 ≤ index < count()).
  std::ptrdiff_t elementOffset(int index) const;
  // elementOffset of the element at one index per dimension (precondition: in range).
  std::ptrdiff_t elementOffset(std::span<const int> indices) const;

  // Element is one element seen as a number: read as double (exact for every data type), written
  // from double (rounded to the nearest Float32, and from there to the nearest Float16; truncated
  // toward zero and clamped for Int32, NaN giving 0).
  class Element {
   public:
    operator double() const { return array_->valueAt(offset_); }
    double doubleValue() const { return array_->valueAt(offset_); }
    float floatValue() const { return static_cast<float>(array_->valueAt(offset_)); }
    int intValue() const;
    Element& operator=(double value) {
      array_->setValueAt(offset_, value);
      return *this;
    }
    // Assigning one element to another copies the value, not the reference.
    Element& operator=(const Element& other) { return *this = other.doubleValue(); }
    Element(const Element&) = default;

   private:
    friend class MLMultiArray;
    Element(MLMultiArray* array, std::ptrdiff_t offset) : array_(array), offset_(offset) {}
    MLMultiArray* array_;
    std::ptrdiff_t offset_;
  };

  // Number subscripts: array[i] by row-major linear index, array[{0, t, j}] by one index per
  // dimension.
  Element operator[](int index) { return {this, elementOffset(index)}; }
  double operator[](int index) const { return valueAt(elementOffset(index)); }
  Element operator[](std::span<const int> indices) { return {this, elementOffset(indices)}; }
  double operator[](std::span<const int> indices) const {
    return valueAt(elementOffset(indices));
  }
  Element operator[](std::initializer_list<int> indices) {
    return (*this)[std::span<const int>(indices.begin(), indices.size())];
  }
  double operator[](std::initializer_list<int> indices) const {
    return (*this)[std::span<const int>(indices.begin(), indices.size())];
  }

 private:
  struct Passkey {};

 public:
  // Use make(); the passkey keeps construction in the factories.
  MLMultiArray(Passkey, void* data, std::vector<int> shape, MLMultiArrayDataType dataType,
               std::vector<int> strides, Deallocator deallocator);

 private:
  double valueAt(std::ptrdiff_t offset) const;
  void setValueAt(std::ptrdiff_t offset, double value);

  void* data_;
  std::vector<int> shape_;
  MLMultiArrayDataType dataType_;
  std::vector<int> strides_;
  Deallocator deallocator_;
  int count_;
};

}  // namespace platform
