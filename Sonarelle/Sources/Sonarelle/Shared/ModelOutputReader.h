// ModelOutputReader is the one way the engines read a model output: the array is checked once,
// then read fast through its strides. The check asks for the rank the engine expects, no
// dimension of size 0, an element type the engine accepts, and the last element, at
// Σ (size − 1) × stride, inside the array's storage (byteCount()), so no read can leave it
// whatever shape and strides a model hands back. Values come out as Float32: Float32 runs in
// place, Float16 widened in bulk a line at a time, Double and Int32 converted.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "ModelRuntime/MLMultiArray.h"

namespace sonarelle {

class ModelOutputReader {
 public:
  enum class Fault { none, rank, emptyDimension, dataType, pastStorage };

  // Element types an engine takes, as a set.
  enum Types : unsigned {
    float16 = 1u,
    float32 = 2u,
    float64 = 4u,
    int32 = 8u,
    floats = float16 | float32,
    anyType = float16 | float32 | float64 | int32,
  };

  static constexpr std::size_t anyRank = static_cast<std::size_t>(-1);

  // Checks `array`, which must outlive the reader, for a rank from minRank to maxRank
  // (anyRank: no upper bound).
  ModelOutputReader(const platform::MLMultiArray& array, std::size_t minRank, std::size_t maxRank,
                    unsigned types = anyType);
  ModelOutputReader(const platform::MLMultiArray& array, std::size_t rank)
      : ModelOutputReader(array, rank, rank) {}

  Fault fault() const { return fault_; }
  bool readable() const { return fault_ == Fault::none; }

  // refusal words the fault for the engine's own error, naming the output and its shape:
  // "<name> [0, 188, 1025] has a dimension of size 0".
  std::string refusal(const std::string& name) const;

  const platform::MLMultiArray& array() const { return array_; }
  const std::vector<int>& shape() const { return array_.shape(); }
  int size(std::size_t axis) const { return array_.shape()[axis]; }

  // line gives the size(axis) values along `axis` from the element at `start` (one index per
  // dimension; start[axis] is taken as 0), as Float32: in place when they are a Float32 run,
  // else written into `scratch`. Throws std::out_of_range when the reader is not readable or an
  // index lies outside the shape.
  std::span<const float> line(std::span<const int> start, std::size_t axis,
                              std::vector<float>& scratch) const;
  std::span<const float> line(std::initializer_list<int> start, std::size_t axis,
                              std::vector<float>& scratch) const {
    return line(std::span<const int>(start.begin(), start.size()), axis, scratch);
  }

  // copyLine writes `count` values along `axis` from the element at `start` (start[axis]
  // included) to `destination`. Throws std::out_of_range like line, also when the run passes
  // the end of the axis.
  void copyLine(std::span<const int> start, std::size_t axis, int count, float* destination) const;
  void copyLine(std::initializer_list<int> start, std::size_t axis, int count,
                float* destination) const {
    copyLine(std::span<const int>(start.begin(), start.size()), axis, count, destination);
  }

  // value is the element at `index` as Float32. Throws std::out_of_range like line.
  float value(std::span<const int> index) const;
  float value(std::initializer_list<int> index) const {
    return value(std::span<const int>(index.begin(), index.size()));
  }

  // all gives every element in row-major order: in place when the array is dense Float32, else
  // gathered into `scratch`. Throws std::out_of_range when not readable.
  const float* all(std::vector<float>& scratch) const;

 private:
  std::ptrdiff_t offsetOf(std::span<const int> index, std::size_t freeAxis) const;
  void widen(std::ptrdiff_t offset, std::ptrdiff_t step, std::size_t count, float* out) const;

  const platform::MLMultiArray& array_;
  std::size_t minRank_;
  std::size_t maxRank_;
  unsigned types_;
  Fault fault_ = Fault::none;
};

}  // namespace sonarelle
