/*
 * Checks a cache that lends arrays out and takes them back, keyed by shape and data type. A
 * borrowed array leaves the cache until returnArray brings it back, which is what keeps two
 * borrowers apart. A total limit of 100 arrays is split evenly among the known keys, for returned
 * and prewarmed arrays alike. Contents are not cleared on reuse, so a borrower must write before
 * it reads.
 */
#include "Shared/MLArrayCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using sonarelle::MLArrayCache;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

constexpr auto kFloat32 = MLMultiArrayDataType::float32;

// Built by the platform's own make, not by the aligned allocator. The cache takes such arrays as
// they are, so a reused array may have other strides than a newly allocated one.
std::shared_ptr<MLMultiArray> newArray(std::vector<int> shape,
                                       MLMultiArrayDataType type = kFloat32) {
  return MLMultiArray::make(std::move(shape), type);
}

TEST(MLArrayCacheTests, ReusesArraysLastInFirstOut) {
  MLArrayCache cache;
  std::vector<std::shared_ptr<MLMultiArray>> returned;
  for (int i = 0; i < 3; ++i) {
    returned.push_back(newArray({1, 4}));
    (*returned.back())[0] = i + 1;
    cache.returnArray(returned.back());
  }
  EXPECT_EQ(cache.getArray({1, 4}, kFloat32), returned[2]);
  EXPECT_EQ(cache.getArray({1, 4}, kFloat32), returned[1]);
  auto oldest = cache.getArray({1, 4}, kFloat32);
  EXPECT_EQ(oldest, returned[0]);
  EXPECT_EQ((*oldest)[0], 1.0);  // contents as the last user left them

  // Nothing left: a new zero-cleared aligned array.
  auto fresh = cache.getArray({1, 4}, kFloat32);
  EXPECT_EQ(fresh->strides(), (std::vector<int>{16, 1}));
  EXPECT_EQ((*fresh)[0], 0.0);
  // Another type is another key.
  EXPECT_EQ(cache.getArray({1, 4}, MLMultiArrayDataType::int32)->dataType(),
            MLMultiArrayDataType::int32);
}

TEST(MLArrayCacheTests, DividesTheLimitAmongItsKeys) {
  MLArrayCache cache;
  // Registers four keys before the flood of {1} arrays, which lowers the share of each key to 25.
  // Of the 41 arrays of shape {1} returned in all, 16 are not kept.
  for (int size = 1; size <= 4; ++size) cache.returnArray(newArray({size}));
  for (int i = 0; i < 40; ++i) cache.returnArray(newArray({1}));
  EXPECT_EQ(cache.cachedCount({{1}, kFloat32}), 25u);  // 100 / 4 keys

  MLArrayCache single;
  for (int i = 0; i < 120; ++i) single.returnArray(newArray({2}));
  EXPECT_EQ(single.cachedCount({{2}, kFloat32}), 100u);
}

TEST(MLArrayCacheTests, PrewarmFillsEachKeyWithItsShare) {
  struct Case {
    int pairs;
    std::size_t perKey;
  };
  // Each key gets the smaller of 5 and 100 divided by the number of keys, rounded down: 100 / 1 is
  // capped at 5, 100 / 30 gives 3, and 100 / 101 gives 0.
  const Case cases[] = {{1, 5}, {30, 3}, {101, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pairs);
    MLArrayCache cache;
    std::vector<MLArrayCache::CacheKey> shapes;
    for (int i = 0; i < c.pairs; ++i) shapes.push_back({{1, i + 1}, kFloat32});
    // Prewarming replaces what a key held.
    for (int i = 0; i < 8; ++i) cache.returnArray(newArray({1, 1}));
    cache.prewarm(shapes);
    EXPECT_EQ(cache.cachedCount(shapes.front()), c.perKey);
    EXPECT_EQ(cache.cachedCount(shapes.back()), c.perKey);
  }
}

TEST(MLArrayCacheTests, PrewarmedEmptyKeysStillShareTheLimit) {
  MLArrayCache cache;
  std::vector<MLArrayCache::CacheKey> shapes;
  for (int i = 0; i < 101; ++i) shapes.push_back({{i + 1}, kFloat32});
  cache.prewarm(shapes);
  // 101 keys leave each a share of 100 / 101 = 0 arrays.
  cache.returnArray(newArray({1}));
  // Were only keys that hold arrays counted, the share would be 100 and this array would have been
  // kept.
  EXPECT_EQ(cache.cachedCount(shapes.front()), 0u);
}

TEST(MLArrayCacheTests, PrewarmSkipsPairsItCannotAllocate) {
  MLArrayCache cache;
  // The failing pair comes first, to show that its error is swallowed and the pairs after it are
  // still filled.
  cache.prewarm({{{-1}, kFloat32}, {{3}, kFloat32}});
  EXPECT_EQ(cache.cachedCount({{-1}, kFloat32}), 0u);
  EXPECT_EQ(cache.cachedCount({{3}, kFloat32}), 5u);
}

TEST(MLArrayCacheTests, ClearingKeepsLentArraysIntact) {
  MLArrayCache cache;
  auto lent = cache.getArray({4}, kFloat32);
  cache.returnArray(newArray({4}));
  // Only the cache's own references are dropped; `lent` belongs to its borrower.
  cache.clear();
  EXPECT_EQ(cache.cachedCount({{4}, kFloat32}), 0u);
  (*lent)[3] = 1;
  EXPECT_EQ((*lent)[3], 1.0);
}

TEST(MLArrayCacheTests, ConcurrentBorrowersNeverShareAnArray) {
  MLArrayCache& cache = sonarelle::sharedMLArrayCache();
  EXPECT_EQ(&cache, &sonarelle::sharedMLArrayCache());
  std::atomic<int> clashes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        auto array = cache.getArray({1, 64}, kFloat32);
        // Each thread stamps the array with its number and then reads it back. If two threads held
        // the same array, one could find the other's number and count a clash.
        for (int i = 0; i < 64; ++i) (*array)[i] = t;
        for (int i = 0; i < 64; ++i) clashes += (*array)[i] != t;
        // The array must not be touched after this call, since another thread may borrow it at
        // once.
        cache.returnArray(array);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(clashes, 0);
  // The shared cache outlives the test, so its arrays are released here.
  cache.clear();
}

}  // namespace
