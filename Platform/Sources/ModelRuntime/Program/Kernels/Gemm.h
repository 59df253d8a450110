// Gemm computes row-major single-precision matrix products through OpenBLAS, splitting large
// products over the thread pool (each piece is a single-threaded BLAS call, so predictions on
// several threads never contend for BLAS's own threads).
#pragma once

#include <cstdint>

namespace platform::mil {

class ThreadPool;

// C[M×N] = alpha · op(A)[M×K] · op(B)[K×N] + beta · C, row-major with leading dimensions.
void gemm(ThreadPool& pool, bool transA, bool transB, int64_t M, int64_t N, int64_t K, float alpha,
          const float* A, int64_t lda, const float* B, int64_t ldb, float beta, float* C,
          int64_t ldc);

// The same without splitting (for callers that parallelise themselves).
void gemmSerial(bool transA, bool transB, int64_t M, int64_t N, int64_t K, float alpha,
                const float* A, int64_t lda, const float* B, int64_t ldb, float beta, float* C,
                int64_t ldc);

// Makes BLAS run on the calling thread only and ends BLAS's own worker threads, whenever
// something set it to more; called when a program loads and before the runtime's products.
void useSingleThreadedBlas();

}  // namespace platform::mil
