// LFM3AudioPrefill plans how the Core ML backbone runs a feed of n rows: as calls of the prefill
// bucket sizes, largest first, then single rows; or, for a feed at the start of the cache with
// padding first, as one call padded at the front up to the smallest bucket that holds the rest,
// followed by calls of the largest bucket. Stateless.
#pragma once

#include <vector>

namespace sonarelle {

// LFM3AudioChunk is one backbone call: `q` rows in cache slots slotStart ..< slotStart + q, of
// which the first `nPad` are padding.
struct LFM3AudioChunk {
  int slotStart = 0;
  int q = 0;
  int nPad = 0;
  bool operator==(const LFM3AudioChunk&) const = default;
};

namespace LFM3AudioPrefill {

// plan splits `n` rows into calls. Bucket sizes below 1 are ignored; no buckets, or n ≤ 0, give
// no calls. Padding is planned only with `padFirst` and `startSlot` 0.
std::vector<LFM3AudioChunk> plan(int n, const std::vector<int>& buckets, bool padFirst, int startSlot);

}  // namespace LFM3AudioPrefill
}  // namespace sonarelle
