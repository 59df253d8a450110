/*
 * Checks a pool that keeps one array per name, together with the aligned allocation, sample copy
 * and zero-copy views offered beside it. A pool request gives back the stored array while shape
 * and type match, and otherwise stores a new one under the same name. The pool checks compare
 * shared pointers, so they ask whether two calls gave the same object, not whether contents are
 * equal. Each test builds its own optimizer, so no pool state passes from one test to the next.
 */
#include "Shared/ANEMemoryOptimizer.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "Shared/ANEMemoryUtils.h"

namespace {

using sonarelle::ANEMemoryOptimizer;
using sonarelle::ANEMemoryUtils::ANEMemoryError;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

constexpr auto kFloat32 = MLMultiArrayDataType::float32;

TEST(ANEMemoryOptimizerTests, PoolHandsOutOneArrayPerKeyUntilTheShapeOrTypeChanges) {
  ANEMemoryOptimizer optimizer;
  auto first = optimizer.getPooledBuffer("audio", {1, 10}, kFloat32);
  // The row of 10 is padded to 16 elements, hence the outer stride of 16.
  EXPECT_EQ(first->strides(), (std::vector<int>{16, 1}));
  (*first)[3] = 5;

  auto again = optimizer.getPooledBuffer("audio", {1, 10}, kFloat32);
  EXPECT_EQ(again, first);
  EXPECT_EQ((*again)[3], 5.0);  // as the last user left it
  EXPECT_NE(optimizer.getPooledBuffer("mask", {1, 10}, kFloat32), first);

  auto reshaped = optimizer.getPooledBuffer("audio", {1, 12}, kFloat32);
  // `first` is still held here, so its address cannot be reused and a different pointer really
  // means a different array.
  EXPECT_NE(reshaped, first);
  EXPECT_EQ((*reshaped)[3], 0.0);
  // The old array left the pool: asking for its shape again makes a new one.
  EXPECT_NE(optimizer.getPooledBuffer("audio", {1, 10}, kFloat32), first);
  auto retyped = optimizer.getPooledBuffer("audio", {1, 10}, MLMultiArrayDataType::int32);
  EXPECT_EQ(retyped->dataType(), MLMultiArrayDataType::int32);
}

TEST(ANEMemoryOptimizerTests, InitializingAndClearingReplaceThePooledArray) {
  ANEMemoryOptimizer optimizer;
  auto pooled = optimizer.getPooledBuffer("state", {2, 4}, kFloat32);
  (*pooled)[0] = 1;

  // Unlike getPooledBuffer, this replaces the entry even though shape and type are unchanged.
  optimizer.initializePooledBuffer("state", {2, 4}, kFloat32);
  auto fresh = optimizer.getPooledBuffer("state", {2, 4}, kFloat32);
  EXPECT_NE(fresh, pooled);
  EXPECT_EQ((*fresh)[0], 0.0);

  optimizer.clearBufferPool();
  EXPECT_NE(optimizer.getPooledBuffer("state", {2, 4}, kFloat32), fresh);
  EXPECT_EQ((*pooled)[0], 1.0);  // arrays already handed out stay valid
}

TEST(ANEMemoryOptimizerTests, FailedAllocationReportsAllocationFailedAndKeepsThePool) {
  ANEMemoryOptimizer optimizer;
  auto pooled = optimizer.getPooledBuffer("audio", {4}, kFloat32);
  // Only ANEMemoryError is caught; another exception type escapes the lambda and fails the test.
  const auto expectAllocationFailed = [](auto call) {
    try {
      call();
      ADD_FAILURE() << "allocated";
    } catch (const ANEMemoryError& error) {
      EXPECT_EQ(error.kind(), ANEMemoryError::Kind::allocationFailed);
    }
  };
  // A shape the platform refuses is reported as an allocation failure here.
  expectAllocationFailed([&] { optimizer.createAlignedArray({-1}, kFloat32); });
  expectAllocationFailed([&] { optimizer.getPooledBuffer("audio", {-1}, kFloat32); });
  expectAllocationFailed([&] { optimizer.initializePooledBuffer("audio", {-1}, kFloat32); });
  // Both failed pool calls used the key "audio", yet the {4} array must still be there: an entry
  // may be replaced only once the new allocation has succeeded.
  EXPECT_EQ(optimizer.getPooledBuffer("audio", {4}, kFloat32), pooled);
}

TEST(ANEMemoryOptimizerTests, ConcurrentCallersOfOneKeyShareOneArray) {
  ANEMemoryOptimizer optimizer;
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<MLMultiArray>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes its own slot of a vector sized beforehand, so the results need no lock.
    // `t` is captured by value because the loop goes on changing it.
    threads.emplace_back([&, t] { results[t] = optimizer.getPooledBuffer("x", {1, 64}, kFloat32); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::set<std::shared_ptr<MLMultiArray>>(results.begin(), results.end()).size(), 1u);
}

TEST(ANEMemoryOptimizerTests, OptimizedCopyWritesOneRunFromTheOffset) {
  struct Case {
    const char* name;
    MLMultiArrayDataType type;
    int offset;
    bool pad;
    std::vector<double> expected;
  };
  // With 8 slots and 5 samples, offset 2 fills slots 2 to 6 and padding clears slot 7. Offset 5
  // leaves room for 8 - 5 = 3 samples, and offset 8 for none. A destination that is not Float32 is
  // left untouched, padding included.
  const Case cases[] = {
      {"pad", kFloat32, 2, true, {-1, -1, 1, 2, 3, 4, 5, 0}},
      {"no pad", kFloat32, 2, false, {-1, -1, 1, 2, 3, 4, 5, -1}},
      {"truncated", kFloat32, 5, true, {-1, -1, -1, -1, -1, 1, 2, 3}},
      {"at the end", kFloat32, 8, true, {-1, -1, -1, -1, -1, -1, -1, -1}},
      {"not Float32", MLMultiArrayDataType::float64, 0, true, {-1, -1, -1, -1, -1, -1, -1, -1}},
  };
  const std::vector<float> samples = {1, 2, 3, 4, 5};
  ANEMemoryOptimizer optimizer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto array = optimizer.createAlignedArray({8}, c.type);
    // The -1 marks untouched slots, which a zero written as padding could not be told from
    // otherwise.
    for (int i = 0; i < 8; ++i) (*array)[i] = -1;
    optimizer.optimizedCopy(samples, *array, c.offset, c.pad);
    for (int i = 0; i < 8; ++i) EXPECT_EQ((*array)[i], c.expected[static_cast<std::size_t>(i)]) << i;
  }
}

TEST(ANEMemoryOptimizerTests, ZeroCopyViewUsesAlignedStridesWithinTheSource) {
  ANEMemoryOptimizer optimizer;
  auto source = optimizer.createAlignedArray({100}, kFloat32);
  (*source)[95] = 4;
  auto view = optimizer.createZeroCopyView(source, {10}, 90);
  // View index 5 is source index 90 + 5 = 95. The view ends exactly at the source's end, 90 + 10 =
  // 100, which is still allowed.
  EXPECT_EQ((*view)[5], 4.0);
  try {
    optimizer.createZeroCopyView(source, {10}, 91);
    ADD_FAILURE() << "view past the end";
  } catch (const ANEMemoryError& error) {
    EXPECT_EQ(error.kind(), ANEMemoryError::Kind::invalidArrayBounds);
  }
  auto rows = optimizer.createZeroCopyView(source, {2, 10}, 0);
  EXPECT_EQ(rows->strides(), (std::vector<int>{16, 1}));
  // 70 elements would fit in 100, but the padded rows do not: the last one starts at 6 * 16 = 96
  // and its last element would lie at 105.
  EXPECT_THROW(optimizer.createZeroCopyView(source, {7, 10}, 0), ANEMemoryError);
}

}  // namespace
