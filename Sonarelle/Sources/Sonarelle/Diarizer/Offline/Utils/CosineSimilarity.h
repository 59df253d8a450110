// Cosine similarity in the precision of its inputs: the mask comparison of the embedding stage
// sums in single precision, the PLDA score in double.
#pragma once

#include <cmath>
#include <span>

namespace sonarelle {

// cosineSimilarity is a·b / (‖a‖ ‖b‖), or 0 when that product of norms is not above 0.
// Precondition: equal lengths.
template <class T>
T cosineSimilarity(std::span<const T> a, std::span<const T> b) {
  T dot = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  const T norms = std::sqrt(aa) * std::sqrt(bb);
  return norms > 0 ? dot / norms : 0;
}

}  // namespace sonarelle
