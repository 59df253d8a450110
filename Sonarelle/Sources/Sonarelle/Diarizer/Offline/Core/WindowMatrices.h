// WindowMatrices holds one row-major matrix of 32-bit floats per analysis window, all of one
// shape (frames × columns), in a single buffer. The whole-file segmentation of a long recording
// has hundreds of thousands of frames; a heap block per frame would cost more than the values.
#pragma once

#include <span>
#include <vector>

namespace sonarelle {

class WindowMatrices {
 public:
  WindowMatrices() = default;
  // No windows yet; each appended window holds rows × columns values.
  WindowMatrices(int rows, int columns);

  // From lists (window) of lists (row) of lists (column). Throws std::invalid_argument when the
  // windows or rows differ in length.
  static WindowMatrices fromNested(const std::vector<std::vector<std::vector<float>>>& windows);

  int count() const { return count_; }
  bool empty() const { return count_ == 0; }
  int rows() const { return rows_; }
  int columns() const { return columns_; }

  void reserve(int windows);
  // Appends one window of rows × columns values in row-major order; throws
  // std::invalid_argument for any other size.
  void append(std::span<const float> values);

  std::span<const float> window(int index) const;
  std::span<const float> row(int window, int row) const;
  float at(int window, int row, int column) const {
    return values_[(static_cast<size_t>(window) * rows_ + row) * columns_ + column];
  }
  // The window as lists (row) of lists (column).
  std::vector<std::vector<float>> nestedWindow(int index) const;

  bool operator==(const WindowMatrices&) const = default;

 private:
  int rows_ = 0;
  int columns_ = 0;
  int count_ = 0;
  std::vector<float> values_;
};

}  // namespace sonarelle
