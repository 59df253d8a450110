// Centroid linkage by the generic clustering algorithm for vector data: every id keeps a
// candidate nearest neighbour among the active ids below it, with a distance that is a lower
// bound until the candidate is merged away; a binary min-heap over those bounds yields the
// closest pair, and stale candidates are recomputed lazily when they reach the top. Squared
// distances throughout; square roots only for the output.
#include "FastClusterWrapper.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <immintrin.h>
#include <limits>
#include <new>
#include <vector>

namespace {

using Id = std::int32_t;

// A distance that came out NaN; the whole computation is abandoned.
struct nan_error {};

// Every squared distance is Σ_k (a_k − b_k)², accumulated in coordinate order with fused
// multiply-add. The kernels below compute several at once, each in its own accumulator, so the
// chains overlap in the pipeline while every pair keeps its own coordinate order. Each has a
// portable form (built with and without FMA instructions; without them std::fma is the library's
// exactly rounded function) and a 4-wide vector form chosen at run time; all give the same bits.
// The portable forms stay scalar: vectorising across coordinates would reorder the sums.

// Targets of one query scanned together.
constexpr size_t kBatch = 16;

// out[r] = d(a, rows[r]) for r < count ≤ kBatch, with the target rows anywhere in memory: the
// portable form.
// ThreadSanitizer instruments the resolvers of target clones, which the loader runs before the
// sanitizer is initialised; its builds keep the default clone only (same bits, library fma).
#if !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("fma", "default")))
#endif
__attribute__((optimize("no-tree-vectorize"))) void
squaredDistancesPortable(
    const double* a, const double* const* rows, size_t count, size_t dimension, double* out) {
  double acc[kBatch] = {};
  for (size_t k = 0; k < dimension; ++k) {
    const double ak = a[k];
    for (size_t r = 0; r < count; ++r) {
      const double difference = ak - rows[r][k];
      acc[r] = std::fma(difference, difference, acc[r]);
    }
  }
  for (size_t r = 0; r < count; ++r) out[r] = acc[r];
}

// The same for a full batch with 4-wide FMA vectors: four coordinates of four rows are loaded
// and transposed, so each vector lane carries one row's chain in coordinate order; the
// coordinates beyond the last multiple of four continue those chains one by one.
__attribute__((target("avx2,fma"))) void squaredDistancesVector(const double* a,
                                                                 const double* const* rows,
                                                                 size_t dimension, double* out) {
  constexpr size_t kGroups = kBatch / 4;
  __m256d acc[kGroups];
  for (size_t g = 0; g < kGroups; ++g) acc[g] = _mm256_setzero_pd();
  const size_t vectorEnd = dimension - dimension % 4;
  for (size_t k = 0; k < vectorEnd; k += 4) {
    const __m256d a0 = _mm256_broadcast_sd(a + k);
    const __m256d a1 = _mm256_broadcast_sd(a + k + 1);
    const __m256d a2 = _mm256_broadcast_sd(a + k + 2);
    const __m256d a3 = _mm256_broadcast_sd(a + k + 3);
    for (size_t g = 0; g < kGroups; ++g) {
      const double* const* group = rows + 4 * g;
      const __m256d r0 = _mm256_loadu_pd(group[0] + k);
      const __m256d r1 = _mm256_loadu_pd(group[1] + k);
      const __m256d r2 = _mm256_loadu_pd(group[2] + k);
      const __m256d r3 = _mm256_loadu_pd(group[3] + k);
      const __m256d t0 = _mm256_unpacklo_pd(r0, r1);
      const __m256d t1 = _mm256_unpackhi_pd(r0, r1);
      const __m256d t2 = _mm256_unpacklo_pd(r2, r3);
      const __m256d t3 = _mm256_unpackhi_pd(r2, r3);
      const __m256d d0 = _mm256_sub_pd(a0, _mm256_permute2f128_pd(t0, t2, 0x20));
      const __m256d d1 = _mm256_sub_pd(a1, _mm256_permute2f128_pd(t1, t3, 0x20));
      const __m256d d2 = _mm256_sub_pd(a2, _mm256_permute2f128_pd(t0, t2, 0x31));
      const __m256d d3 = _mm256_sub_pd(a3, _mm256_permute2f128_pd(t1, t3, 0x31));
      acc[g] = _mm256_fmadd_pd(d0, d0, acc[g]);
      acc[g] = _mm256_fmadd_pd(d1, d1, acc[g]);
      acc[g] = _mm256_fmadd_pd(d2, d2, acc[g]);
      acc[g] = _mm256_fmadd_pd(d3, d3, acc[g]);
    }
  }
  for (size_t g = 0; g < kGroups; ++g) _mm256_storeu_pd(out + 4 * g, acc[g]);
  for (size_t k = vectorEnd; k < dimension; ++k) {
    for (size_t r = 0; r < kBatch; ++r) {
      const double difference = a[k] - rows[r][k];
      out[r] = std::fma(difference, difference, out[r]);
    }
  }
}

void squaredDistances(const double* a, const double* const* rows, size_t count, size_t dimension,
                      double* out) {
  static const bool hasVectorFma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (hasVectorFma && count == kBatch) return squaredDistancesVector(a, rows, dimension, out);
  squaredDistancesPortable(a, rows, count, dimension, out);
}

// Queries and target lanes of the all-pairs kernel. The targets are transposed into lanes
// ([k][lane]), so one coordinate of all lanes is one contiguous load.
constexpr size_t kQueries = 4;
constexpr size_t kLanes = 8;

// out[q · kLanes + l] = d(queries[q], lane l of `lanes`) for q < kQueries: the portable form.
#if !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("fma", "default")))
#endif
__attribute__((optimize("no-tree-vectorize"))) void
squaredDistanceBlockPortable(
    const double* const* queries, const double* lanes, size_t dimension, double* out) {
  double acc[kQueries][kLanes] = {};
  for (size_t k = 0; k < dimension; ++k) {
    const double* column = lanes + k * kLanes;
    for (size_t q = 0; q < kQueries; ++q) {
      const double aq = queries[q][k];
      for (size_t l = 0; l < kLanes; ++l) {
        const double difference = aq - column[l];
        acc[q][l] = std::fma(difference, difference, acc[q][l]);
      }
    }
  }
  for (size_t q = 0; q < kQueries; ++q) {
    for (size_t l = 0; l < kLanes; ++l) out[q * kLanes + l] = acc[q][l];
  }
}

// The same with 4-wide FMA vectors: every lane is its own accumulation chain, so the bits equal
// the portable form's.
__attribute__((target("avx2,fma"))) void squaredDistanceBlockVector(
    const double* const* queries, const double* lanes, size_t dimension, double* out) {
  static_assert(kLanes == 8);
  __m256d acc[kQueries][2];
  for (size_t q = 0; q < kQueries; ++q) acc[q][0] = acc[q][1] = _mm256_setzero_pd();
  for (size_t k = 0; k < dimension; ++k) {
    const __m256d low = _mm256_loadu_pd(lanes + k * kLanes);
    const __m256d high = _mm256_loadu_pd(lanes + k * kLanes + 4);
    for (size_t q = 0; q < kQueries; ++q) {
      const __m256d aq = _mm256_broadcast_sd(queries[q] + k);
      const __m256d lowDifference = _mm256_sub_pd(aq, low);
      const __m256d highDifference = _mm256_sub_pd(aq, high);
      acc[q][0] = _mm256_fmadd_pd(lowDifference, lowDifference, acc[q][0]);
      acc[q][1] = _mm256_fmadd_pd(highDifference, highDifference, acc[q][1]);
    }
  }
  for (size_t q = 0; q < kQueries; ++q) {
    _mm256_storeu_pd(out + q * kLanes, acc[q][0]);
    _mm256_storeu_pd(out + q * kLanes + 4, acc[q][1]);
  }
}

void squaredDistanceBlock(const double* const* queries, const double* lanes, size_t dimension,
                          double* out) {
  static const bool hasVectorFma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (hasVectorFma) return squaredDistanceBlockVector(queries, lanes, dimension, out);
  squaredDistanceBlockPortable(queries, lanes, dimension, out);
}

// Coordinates of every id and squared Euclidean distances between them: input rows below N,
// the centroid table above.
class CentroidDissimilarity {
 public:
  CentroidDissimilarity(const double* data, size_t count, size_t dimension)
      : data_(data), count_(count), dimension_(dimension), centroids_((count - 1) * dimension) {}

  const double* coordinates(Id id) const {
    const auto index = static_cast<size_t>(id);
    if (index < count_) return data_ + index * dimension_;
    return centroids_.data() + (index - count_) * dimension_;
  }

  // d(a, b); throws nan_error when it is NaN.
  double sqeuclidean_extended(Id a, Id b) const {
    const double* rows[1] = {coordinates(b)};
    double distance = 0;
    squaredDistances(coordinates(a), rows, 1, dimension_, &distance);
    if (std::isnan(distance)) throw nan_error{};
    return distance;
  }

  // out[r] = d(a, ids[r]) for r < count ≤ kBatch; throws nan_error for any NaN.
  void distances(Id a, const Id* ids, size_t count, double* out) const {
    const double* rows[kBatch];
    for (size_t r = 0; r < count; ++r) rows[r] = coordinates(ids[r]);
    squaredDistances(coordinates(a), rows, count, dimension_, out);
    for (size_t r = 0; r < count; ++r) {
      if (std::isnan(out[r])) throw nan_error{};
    }
  }

  // The centroid of `id` from its two parts: (x1·s1 + x2·s2) / (s1 + s2) per coordinate, the
  // numerator formed with one fused multiply-add.
  void merge(Id id, Id id1, double size1, Id id2, double size2) {
    double* target = centroids_.data() + (static_cast<size_t>(id) - count_) * dimension_;
    const double* x1 = coordinates(id1);
    const double* x2 = coordinates(id2);
    const double total = size1 + size2;
    for (size_t k = 0; k < dimension_; ++k) {
      target[k] = std::fma(x1[k], size1, x2[k] * size2) / total;
    }
  }

 private:
  const double* data_;
  size_t count_;
  size_t dimension_;
  std::vector<double> centroids_;
};

// The active ids in increasing order. Every id is linked from the start; scans stop at the id
// being examined, so ids not formed yet are never visited. next[i] == 0 marks i inactive.
class doubly_linked_list {
 public:
  explicit doubly_linked_list(size_t size) : next_(size), previous_(size) {
    for (size_t i = 0; i + 1 < size; ++i) {
      next_[i] = static_cast<Id>(i + 1);
      previous_[i + 1] = static_cast<Id>(i);
    }
  }

  Id first() const { return first_; }
  Id next(Id id) const { return next_[static_cast<size_t>(id)]; }
  bool isActive(Id id) const { return next_[static_cast<size_t>(id)] != 0; }

  void remove(Id id) {
    const auto index = static_cast<size_t>(id);
    if (id == first_) {
      first_ = next_[index];
    } else {
      next_[static_cast<size_t>(previous_[index])] = next_[index];
      previous_[static_cast<size_t>(next_[index])] = previous_[index];
    }
    next_[index] = 0;
  }

 private:
  std::vector<Id> next_;
  std::vector<Id> previous_;
  Id first_ = 0;
};

// A binary min-heap of ids keyed by their candidate distances, an array the heap shares with
// its owner.
class binary_min_heap {
 public:
  // Holds the ids 1 … count − 1 (id p + 1 at position p) and heapifies them.
  binary_min_heap(double* keys, size_t count, size_t idCapacity)
      : keys_(keys), positionToId_(count - 1), idToPosition_(idCapacity), size_(count - 1) {
    for (size_t position = 0; position < size_; ++position) {
      positionToId_[position] = static_cast<Id>(position + 1);
      idToPosition_[position + 1] = position;
    }
    for (size_t position = size_ / 2; position-- > 0;) update_geq_(position);
  }

  Id top() const { return positionToId_[0]; }
  size_t positionOf(Id id) const { return idToPosition_[static_cast<size_t>(id)]; }

  // Restores the order after the key at `position` grew.
  void update_geq_(size_t position) {
    for (size_t child = 2 * position + 1; child < size_; child = 2 * position + 1) {
      if (key(child) >= key(position)) {
        ++child;
        if (child >= size_ || key(child) >= key(position)) return;
      } else if (child + 1 < size_ && key(child + 1) < key(child)) {
        ++child;
      }
      swap(position, child);
      position = child;
    }
  }

  // Restores the order after the key at `position` shrank.
  void update_leq_(size_t position) {
    while (position > 0) {
      const size_t parent = (position - 1) / 2;
      if (!(key(position) < key(parent))) return;
      swap(position, parent);
      position = parent;
    }
  }

  void remove(Id id) {
    const size_t position = positionOf(id);
    --size_;
    if (position == size_) return;
    const double removedKey = keys_[static_cast<size_t>(id)];
    place(positionToId_[size_], position);
    if (key(position) <= removedKey) {
      update_leq_(position);
    } else {
      update_geq_(position);
    }
  }

  // `newId` takes `oldId`'s position, with key `value`.
  void replace(Id oldId, Id newId, double value) {
    const size_t position = positionOf(oldId);
    const double oldKey = keys_[static_cast<size_t>(oldId)];
    keys_[static_cast<size_t>(newId)] = value;
    place(newId, position);
    if (value <= oldKey) {
      update_leq_(position);
    } else {
      update_geq_(position);
    }
  }

 private:
  double key(size_t position) const {
    return keys_[static_cast<size_t>(positionToId_[position])];
  }
  void place(Id id, size_t position) {
    positionToId_[position] = id;
    idToPosition_[static_cast<size_t>(id)] = position;
  }
  void swap(size_t a, size_t b) {
    const Id idA = positionToId_[a];
    place(positionToId_[b], a);
    place(idA, b);
  }

  double* keys_;
  std::vector<Id> positionToId_;
  std::vector<size_t> idToPosition_;
  size_t size_;
};

struct MergeRecord {
  Id id1;
  Id id2;
  double distance;  // squared until the output is written
};

// The nearest active id below `id` and its squared distance, scanning from the first active id;
// the first of equal distances wins.
struct Candidate {
  Id neighbour;
  double distance;
};

Candidate nearestBelow(Id id, const doubly_linked_list& active,
                       const CentroidDissimilarity& dissimilarity) {
  Candidate best{active.first(), dissimilarity.sqeuclidean_extended(id, active.first())};
  Id batch[kBatch];
  double distances[kBatch];
  Id j = active.next(active.first());
  while (j < id) {
    size_t count = 0;
    for (; count < kBatch && j < id; j = active.next(j)) batch[count++] = j;
    dissimilarity.distances(id, batch, count, distances);
    for (size_t r = 0; r < count; ++r) {
      if (distances[r] < best.distance) best = {batch[r], distances[r]};
    }
  }
  return best;
}

// The initial candidate of every input point: the nearest point below it, the first of equal
// distances winning, as a scan from +∞ with a strict comparison gives it. Targets are taken a
// tile at a time in increasing order, transposed into lanes, and measured against every point
// above them while the tile stays in cache; each point thus still sees its targets in order.
void initialCandidates(const double* data, size_t n, size_t dimension, Id* nb, double* md) {
  constexpr size_t kTileGroups = 8;
  constexpr size_t kTile = kTileGroups * kLanes;
  std::vector<double> tile(kTileGroups * dimension * kLanes);
  for (size_t i = 1; i < n; ++i) {
    nb[i] = 0;
    md[i] = std::numeric_limits<double>::infinity();
  }
  double block[kQueries * kLanes];
  for (size_t j0 = 0; j0 + 1 < n; j0 += kTile) {
    const size_t j1 = std::min(j0 + kTile, n - 1);  // targets [j0, j1); n − 1 has no query above
    std::fill(tile.begin(), tile.end(), 0.0);
    for (size_t j = j0; j < j1; ++j) {
      double* lanes = tile.data() + (j - j0) / kLanes * dimension * kLanes + (j - j0) % kLanes;
      for (size_t k = 0; k < dimension; ++k) lanes[k * kLanes] = data[j * dimension + k];
    }
    for (size_t i0 = j0 + 1; i0 < n; i0 += kQueries) {
      const size_t lastQuery = std::min(i0 + kQueries, n) - 1;
      const double* queries[kQueries];
      for (size_t q = 0; q < kQueries; ++q) {
        queries[q] = data + std::min(i0 + q, lastQuery) * dimension;
      }
      for (size_t jg = j0; jg < j1 && jg < lastQuery; jg += kLanes) {
        squaredDistanceBlock(queries, tile.data() + (jg - j0) * dimension, dimension, block);
        for (size_t i = i0; i <= lastQuery; ++i) {
          for (size_t j = jg; j < std::min({jg + kLanes, j1, i}); ++j) {
            const double distance = block[(i - i0) * kLanes + (j - jg)];
            if (std::isnan(distance)) throw nan_error{};
            if (distance < md[i]) {
              md[i] = distance;
              nb[i] = static_cast<Id>(j);
            }
          }
        }
      }
    }
  }
}

void computeLinkage(const double* data, size_t n, size_t dimension, double* merges) {
  CentroidDissimilarity dissimilarity(data, n, dimension);
  const size_t idCount = 2 * n - 1;
  std::vector<double> members(idCount, 1.0);
  std::vector<Id> nb(2 * n - 2, 0);
  std::vector<double> md(2 * n - 2, 0.0);
  doubly_linked_list active(2 * n);
  std::vector<MergeRecord> log;
  log.reserve(n - 1);

  initialCandidates(data, n, dimension, nb.data(), md.data());
  binary_min_heap heap(md.data(), n, 2 * n - 2);

  const size_t lastId = 2 * n - 2;
  for (size_t i = n; i <= lastId; ++i) {
    Id idx1 = heap.top();
    while (!active.isActive(nb[static_cast<size_t>(idx1)])) {
      const Candidate candidate = nearestBelow(idx1, active, dissimilarity);
      nb[static_cast<size_t>(idx1)] = candidate.neighbour;
      md[static_cast<size_t>(idx1)] = candidate.distance;
      heap.update_geq_(heap.positionOf(idx1));
      idx1 = heap.top();
    }
    const Id idx2 = nb[static_cast<size_t>(idx1)];
    const Id oldFirst = active.first();
    active.remove(idx1);
    active.remove(idx2);
    log.push_back({idx1, idx2, md[static_cast<size_t>(idx1)]});
    const double size1 = members[static_cast<size_t>(idx1)];
    const double size2 = members[static_cast<size_t>(idx2)];
    members[i] = size1 + size2;
    if (i == lastId) break;

    const auto id = static_cast<Id>(i);
    dissimilarity.merge(id, idx1, size1, idx2, size2);
    const Candidate candidate = nearestBelow(id, active, dissimilarity);
    nb[i] = candidate.neighbour;
    // idx2 leaves the heap when it was in it; when it was the first id, the new first id takes
    // over that role and leaves instead.
    heap.remove(idx2 == oldFirst ? active.first() : idx2);
    heap.replace(idx1, id, candidate.distance);
  }

  for (size_t s = 0; s < log.size(); ++s) {
    const MergeRecord& record = log[s];
    double* row = merges + 4 * s;
    row[0] = static_cast<double>(std::min(record.id1, record.id2));
    row[1] = static_cast<double>(std::max(record.id1, record.id2));
    row[2] = std::sqrt(record.distance);
    row[3] = members[n + s];
  }
}

}  // namespace

extern "C" int32_t fastcluster_compute_centroid_linkage(const double* data, uint64_t count,
                                                        uint64_t dimension, double* merges,
                                                        uint64_t capacity) {
  constexpr uint64_t kIdLimit = uint64_t{1} << 31;
  if (data == nullptr || merges == nullptr) return FASTCLUSTER_INVALID_ARGUMENT;
  if (count == 0) return FASTCLUSTER_OK;
  if (dimension == 0) return FASTCLUSTER_INVALID_ARGUMENT;
  if (count >= kIdLimit || dimension >= kIdLimit) return FASTCLUSTER_TOO_LARGE;
  if (capacity < 4 * count - 4) return FASTCLUSTER_CAPACITY_TOO_SMALL;
  if (count == 1) return FASTCLUSTER_OK;
  try {
    computeLinkage(data, static_cast<size_t>(count), static_cast<size_t>(dimension), merges);
    return FASTCLUSTER_OK;
  } catch (const std::bad_alloc&) {
    return FASTCLUSTER_OUT_OF_MEMORY;
  } catch (const nan_error&) {
    return FASTCLUSTER_FAILED;
  } catch (const std::exception&) {
    return FASTCLUSTER_FAILED;
  } catch (...) {
    return FASTCLUSTER_UNKNOWN_FAILURE;
  }
}
