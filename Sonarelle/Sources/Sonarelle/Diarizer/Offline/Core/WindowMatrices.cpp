/*
 * Stores equally shaped matrices one after another in one vector, so a window or a row is found by
 * arithmetic. append is the one place that adds values: it refuses a wrong size and raises count_
 * together with the buffer, and the offsets in window and row depend on that. fromNested builds on
 * append, and nestedWindow copies a window back into lists. The spans handed out point into the
 * buffer, so an append that makes it grow leaves them dangling.
 */
#include "Diarizer/Offline/Core/WindowMatrices.h"

#include <stdexcept>
#include <string>

namespace sonarelle {

WindowMatrices::WindowMatrices(int rows, int columns) : rows_(rows), columns_(columns) {
  if (rows < 0 || columns < 0) throw std::invalid_argument("WindowMatrices: negative shape");
}

WindowMatrices WindowMatrices::fromNested(
    const std::vector<std::vector<std::vector<float>>>& windows) {
  // The first row of the first window sets the shape for the rest. Zero rows are tested before
  // front().front(), which is undefined on an empty window.
  const int rows = windows.empty() ? 0 : static_cast<int>(windows.front().size());
  const int columns = rows == 0 ? 0 : static_cast<int>(windows.front().front().size());
  WindowMatrices matrices(rows, columns);
  matrices.reserve(static_cast<int>(windows.size()));
  std::vector<float> flat;
  for (const auto& window : windows) {
    if (static_cast<int>(window.size()) != rows) {
      throw std::invalid_argument("WindowMatrices: windows of " + std::to_string(window.size()) +
                                  " and " + std::to_string(rows) + " rows");
    }
    flat.clear();
    for (const auto& row : window) {
      if (static_cast<int>(row.size()) != columns) {
        throw std::invalid_argument("WindowMatrices: rows of " + std::to_string(row.size()) +
                                    " and " + std::to_string(columns) + " columns");
      }
      flat.insert(flat.end(), row.begin(), row.end());
    }
    matrices.append(flat);
  }
  return matrices;
}

void WindowMatrices::reserve(int windows) {
  if (windows > 0) values_.reserve(static_cast<size_t>(windows) * rows_ * columns_);
}

void WindowMatrices::append(std::span<const float> values) {
  // Widened before multiplying, so that a large shape does not overflow int. A 2 × 3 shape takes
  // exactly 6 values; a shape with a zero side takes an empty span, which still counts as a
  // window.
  const size_t size = static_cast<size_t>(rows_) * columns_;
  if (values.size() != size) {
    throw std::invalid_argument("WindowMatrices: a window of " + std::to_string(values.size()) +
                                " values where " + std::to_string(size) + " belong");
  }
  values_.insert(values_.end(), values.begin(), values.end());
  ++count_;
}

// The index is not checked: it must lie from 0 to count() - 1. With 2 × 3 windows, window 4 starts
// at value 24 and its row 1 at value 27.
std::span<const float> WindowMatrices::window(int index) const {
  const size_t size = static_cast<size_t>(rows_) * columns_;
  return std::span<const float>(values_).subspan(static_cast<size_t>(index) * size, size);
}

std::span<const float> WindowMatrices::row(int window, int row) const {
  return this->window(window).subspan(static_cast<size_t>(row) * columns_,
                                      static_cast<size_t>(columns_));
}

std::vector<std::vector<float>> WindowMatrices::nestedWindow(int index) const {
  std::vector<std::vector<float>> rows;
  rows.reserve(static_cast<size_t>(rows_));
  for (int r = 0; r < rows_; ++r) {
    const std::span<const float> values = row(index, r);
    rows.emplace_back(values.begin(), values.end());
  }
  return rows;
}

}  // namespace sonarelle
