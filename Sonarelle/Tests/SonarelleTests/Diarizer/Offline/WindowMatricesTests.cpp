/*
 * Checks that nested windows of floats are packed into one buffer and can be read back by value,
 * row and whole window, and that windows of unequal shape are refused.
 */
#include "Diarizer/Offline/Core/WindowMatrices.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

using sonarelle::WindowMatrices;

TEST(WindowMatricesTests, WindowsKeepTheirRowsAndColumnsInOneBuffer) {
  const std::vector<std::vector<std::vector<float>>> nested = {{{1, 2, 3}, {4, 5, 6}},
                                                               {{7, 8, 9}, {10, 11, 12}}};
  const WindowMatrices matrices = WindowMatrices::fromNested(nested);
  EXPECT_EQ(matrices.count(), 2);
  EXPECT_EQ(matrices.rows(), 2);
  EXPECT_EQ(matrices.columns(), 3);
  // Indices run window, row, column, so (1, 0, 2) is the last value in the first row of the second
  // window.
  EXPECT_EQ(matrices.at(1, 0, 2), 9);
  EXPECT_EQ(std::vector<float>(matrices.row(1, 1).begin(), matrices.row(1, 1).end()),
            (std::vector<float>{10, 11, 12}));
  EXPECT_EQ(matrices.nestedWindow(0), nested[0]);
  EXPECT_EQ(matrices.window(1).size(), 6u);
}

TEST(WindowMatricesTests, WindowsOfAnotherShapeAreRefused) {
  EXPECT_THROW(WindowMatrices::fromNested({{{1, 2}}, {{1, 2}, {3, 4}}}), std::invalid_argument);
  EXPECT_THROW(WindowMatrices::fromNested({{{1, 2}, {3}}}), std::invalid_argument);
  // A 2 by 2 window needs four values. The refused append of three must leave the container empty,
  // not partly filled.
  WindowMatrices matrices(2, 2);
  EXPECT_THROW(matrices.append(std::vector<float>{1, 2, 3}), std::invalid_argument);
  EXPECT_TRUE(matrices.empty());
  // Windows of no values still count, so window indices stay aligned with the offsets.
  WindowMatrices empty = WindowMatrices::fromNested({{}, {}});
  EXPECT_EQ(empty.count(), 2);
  EXPECT_TRUE(empty.window(1).empty());
}

}  // namespace
