// RealFFT computes the unnormalised forward DFT of a real signal of even length n:
//   X[k] = Σ_j x[j] · e^(−2πi·k·j / n),  k = 0 … n/2,
// which is every bin a real signal needs (the rest are conjugates). Set one up per length and
// reuse it: making it is the expensive part. An instance keeps scratch memory, so one thread at a
// time uses it; give each concurrent user its own.
#pragma once

#include <cstddef>
#include <memory>

namespace platform {

class RealFFT {
 public:
  // make returns a transform for `length` samples, or null when the length is not an even
  // number of at least 2.
  static std::unique_ptr<RealFFT> make(std::size_t length);
  ~RealFFT();
  RealFFT(const RealFFT&) = delete;
  RealFFT& operator=(const RealFFT&) = delete;

  std::size_t length() const { return length_; }
  // binCount is length / 2 + 1.
  std::size_t binCount() const { return length_ / 2 + 1; }

  // forward reads `length` samples and writes binCount() real and imaginary parts.
  void forward(const float* input, float* real, float* imaginary);

 private:
  struct Setup;
  explicit RealFFT(std::size_t length, std::unique_ptr<Setup> setup);

  std::size_t length_;
  std::unique_ptr<Setup> setup_;
};

}  // namespace platform
