// QuantizedWeight is a constant matrix [rows, columns] kept as the int8 or uint8 values of its
// weight file, with a scale (and an offset) per block: each element is scale · (value − offset),
// rounded to fp16 when the program declares fp16, exactly what decompressing it at load makes.
// Linear layers read it as it stands, so a quantised model holds one byte per parameter (the
// mapped file) instead of a float copy, and a packed float copy per layout, per function.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DataType.h"
#include "Tensor.h"

namespace platform::mil {

struct QuantizedWeight {
  const uint8_t* values = nullptr;  // row-major, rows × columns
  bool isSigned = true;             // int8, else uint8
  int64_t rows = 0, columns = 0;
  int64_t blockRows = 1, blockColumns = 1;  // the elements one scale serves
  std::vector<float> scale, offset;         // per block, row-major; no offset: zero
  DataType type = DataType::fp32;           // fp16: elements rounded to fp16
  std::shared_ptr<const void> owner;        // keeps `values` mapped
  std::string key;                          // how the dense form is shared (ConstantCache)

  // `count` rows from `first` as floats, `columns` apart, into `out`.
  void dequantize(int64_t first, int64_t count, float* out) const;
  // out[k · outStride + r] = the dot product of row k of `x` (xRows rows of `columns` floats)
  // with row first + r, for `count` rows.
  void multiplyRows(const float* x, int64_t xRows, int64_t first, int64_t count, float* out, int64_t outStride) const;
  // The whole matrix as the dense constant decompression makes, shared under `key`.
  Tensor dense() const;

  float scaleAt(int64_t row, int64_t column) const { return scale[blockIndex(row, column)]; }
  float offsetAt(int64_t row, int64_t column) const { return offset.empty() ? 0.0f : offset[blockIndex(row, column)]; }

 private:
  size_t blockIndex(int64_t row, int64_t column) const {
    return static_cast<size_t>((row / blockRows) * (columns / blockColumns) + column / blockColumns);
  }
};

}  // namespace platform::mil
