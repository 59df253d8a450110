// The AVX-512 intrinsics, for kernels that take a 16-lane path when the processor has it
// (functions marked __attribute__((target("avx512f"))), chosen at run time by hasAvx512).
#pragma once

// GCC 12's AVX-512 headers trip -Wmaybe-uninitialized on their own undefined-vector idiom.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace platform::mil {

inline bool hasAvx512() {
  static const bool present = __builtin_cpu_supports("avx512f");
  return present;
}

}  // namespace platform::mil
