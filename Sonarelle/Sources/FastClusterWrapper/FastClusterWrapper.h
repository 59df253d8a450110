/* The centroid-linkage routine of the offline diarizer's agglomerative clustering, with a flat C
 * interface: raw pointers, counts and a status code, no objects. It computes the complete merge
 * history over N row vectors without storing the N × N distance matrix: memory is the input, a
 * table of (N − 1) × D centroids and a few arrays of about 2N entries; time is N² × D at worst.
 * It is synchronous, keeps nothing between calls and may run on several threads at once. */
#ifndef SONARELLE_FAST_CLUSTER_WRAPPER_H
#define SONARELLE_FAST_CLUSTER_WRAPPER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes of fastcluster_compute_centroid_linkage. */
enum {
  FASTCLUSTER_OK = 0,                 /* merged; also N = 0 or 1, with nothing to merge */
  FASTCLUSTER_INVALID_ARGUMENT = 1,   /* a null pointer, or dimension 0 */
  FASTCLUSTER_TOO_LARGE = 2,          /* count or dimension of 2^31 or more */
  FASTCLUSTER_CAPACITY_TOO_SMALL = 3, /* merges holds fewer than 4(N − 1) doubles */
  FASTCLUSTER_OUT_OF_MEMORY = 4,
  FASTCLUSTER_FAILED = 5,             /* a distance was NaN, or another standard failure */
  FASTCLUSTER_UNKNOWN_FAILURE = 255
};

/* fastcluster_compute_centroid_linkage clusters the `count` rows of `data` (row-major, `dimension`
 * doubles each). Ids 0 … N − 1 are the points; merge step s forms id N + s. On success it writes
 * N − 1 rows of four doubles to `merges`, in merge order (not sorted by distance: centroid
 * linkage can merge later at a smaller distance): the smaller merged id, the larger one, the
 * Euclidean distance between the two centroids and the number of points in the new cluster.
 * Nothing is written when the status is not FASTCLUSTER_OK or N < 2. */
int32_t fastcluster_compute_centroid_linkage(const double* data, uint64_t count,
                                             uint64_t dimension, double* merges,
                                             uint64_t capacity);

#ifdef __cplusplus
}
#endif

#endif
