#include "Gemm.h"

#include <cblas.h>

#include <algorithm>
#include <mutex>

#include "../ThreadPool.h"

namespace platform::mil {

// OpenBLAS's own workers; absent from builds without threads.
extern "C" int blas_thread_shutdown_(void) __attribute__((weak));

void useSingleThreadedBlas() {
  if (openblas_get_num_threads() == 1) return;
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  openblas_set_num_threads(1);
  // They would get no more work, yet each one woken spins in sched_yield before it sleeps.
  if (blas_thread_shutdown_) blas_thread_shutdown_();
}

void gemmSerial(bool transA, bool transB, int64_t M, int64_t N, int64_t K, float alpha,
                const float* A, int64_t lda, const float* B, int64_t ldb, float beta, float* C,
                int64_t ldc) {
  if (M <= 0 || N <= 0) return;
  if (K <= 0) {
    for (int64_t i = 0; i < M; ++i) {
      for (int64_t j = 0; j < N; ++j) C[i * ldc + j] = beta == 0 ? 0.0f : C[i * ldc + j] * beta;
    }
    return;
  }
  if (M == 1) {
    // A row times a matrix (one decoding step, say): sgemv reads B once, where sgemm would first
    // copy all of B into its packed layout on every call.
    if (beta == 0) std::fill(C, C + N, 0.0f);  // so that whatever C held cannot leak in
    const blasint incA = static_cast<blasint>(transA ? lda : 1);
    if (transB) {
      cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<blasint>(N), static_cast<blasint>(K),
                  alpha, B, static_cast<blasint>(ldb), A, incA, beta, C, 1);
    } else {
      cblas_sgemv(CblasRowMajor, CblasTrans, static_cast<blasint>(K), static_cast<blasint>(N),
                  alpha, B, static_cast<blasint>(ldb), A, incA, beta, C, 1);
    }
    return;
  }
  cblas_sgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans,
              static_cast<blasint>(M), static_cast<blasint>(N), static_cast<blasint>(K), alpha, A,
              static_cast<blasint>(lda), B, static_cast<blasint>(ldb), beta, C,
              static_cast<blasint>(ldc));
}

void gemm(ThreadPool& pool, bool transA, bool transB, int64_t M, int64_t N, int64_t K, float alpha,
          const float* A, int64_t lda, const float* B, int64_t ldb, float beta, float* C,
          int64_t ldc) {
  useSingleThreadedBlas();
  const int64_t work = M * N * K;
  const int threads = pool.threads();
  constexpr int64_t kMinimumWorkPerThread = 1 << 18;
  if (threads == 1 || work < 2 * kMinimumWorkPerThread) {
    gemmSerial(transA, transB, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
    return;
  }
  const int64_t pieces = std::min<int64_t>(threads, work / kMinimumWorkPerThread);
  if (M >= N) {
    // Split the rows of C (and A).
    int64_t step = std::max<int64_t>(1, (M + pieces - 1) / pieces);
    pool.parallelFor(M, step, [&](int64_t begin, int64_t end) {
      const float* a = transA ? A + begin : A + begin * lda;
      gemmSerial(transA, transB, end - begin, N, K, alpha, a, lda, B, ldb, beta, C + begin * ldc, ldc);
    });
    return;
  }
  int64_t step = std::max<int64_t>(16, (N + pieces - 1) / pieces);
  pool.parallelFor(N, step, [&](int64_t begin, int64_t end) {
    const float* b = transB ? B + begin * ldb : B + begin;
    gemmSerial(transA, transB, M, end - begin, K, alpha, A, lda, b, ldb, beta, C + begin, ldc);
  });
}

}  // namespace platform::mil
