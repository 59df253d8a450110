/*
 * Cuts a feed of n rows into backbone calls over consecutive cache slots, after dropping unusable
 * and repeated bucket sizes.
 */
#include "ASR/LFM3Audio/LFM3AudioPrefill.h"

#include <algorithm>
#include <functional>

namespace sonarelle::LFM3AudioPrefill {

std::vector<LFM3AudioChunk> plan(int n, const std::vector<int>& buckets, bool padFirst, int startSlot) {
  std::vector<int> sizes;
  for (int size : buckets) {
    if (size >= 1) sizes.push_back(size);
  }
  std::sort(sizes.begin(), sizes.end(), std::greater<>());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  std::vector<LFM3AudioChunk> chunks;
  if (sizes.empty() || n <= 0) return chunks;
  const int largest = sizes.front();

  if (padFirst && startSlot == 0) {
    int slot = 0;
    const int remainder = n % largest;
    if (remainder != 0) {
      // sizes is descending, so the last size that holds the remainder is the smallest.
      int size = largest;
      for (int candidate : sizes) {
        if (candidate >= remainder) size = candidate;
      }
      // With buckets {4, 16}, n = 38 leaves remainder 6, so this chunk is {0, 16, 10}: ten padding
      // rows, then six real ones. Two calls of 16 follow at slots 16 and 32, and the feed takes 48
      // slots, not 38.
      chunks.push_back({0, size, size - remainder});
      slot = size;
    }
    for (int i = 0; i < n / largest; ++i, slot += largest) chunks.push_back({slot, largest, 0});
    return chunks;
  }

  int slot = startSlot;
  int remaining = n;
  for (int size : sizes) {
    for (; remaining >= size; remaining -= size, slot += size) chunks.push_back({slot, size, 0});
  }
  // With buckets {4, 16}, startSlot 5 and n = 38, the loop above gives 16, 16 and 4 rows at slots
  // 5, 21 and 37; single rows at 41 and 42 finish the feed.
  for (; remaining > 0; --remaining, ++slot) chunks.push_back({slot, 1, 0});
  return chunks;
}

}  // namespace sonarelle::LFM3AudioPrefill
