/*
 * Wraps a kiss_fftr plan and a scratch spectrum that are allocated once and reused by each forward
 * transform.
 */
#include "Numerics/RealFFT.h"

#include <kiss_fftr.h>

#include <vector>

namespace platform {

struct RealFFT::Setup {
  kiss_fftr_cfg configuration = nullptr;
  std::vector<kiss_fft_cpx> spectrum;
  ~Setup() { kiss_fftr_free(configuration); }
};

std::unique_ptr<RealFFT> RealFFT::make(std::size_t length) {
  // The real transform of kiss_fftr needs an even length.
  if (length < 2 || length % 2 != 0) return nullptr;
  auto setup = std::make_unique<Setup>();
  setup->configuration = kiss_fftr_alloc(static_cast<int>(length), 0, nullptr, nullptr);
  if (setup->configuration == nullptr) return nullptr;
  // A length of 8 gives 5 bins, 0 to 4.
  setup->spectrum.resize(length / 2 + 1);
  return std::unique_ptr<RealFFT>(new RealFFT(length, std::move(setup)));
}

RealFFT::RealFFT(std::size_t length, std::unique_ptr<Setup> setup)
    : length_(length), setup_(std::move(setup)) {}

// Defined here, where Setup is complete, as unique_ptr needs that to delete it.
RealFFT::~RealFFT() = default;

void RealFFT::forward(const float* input, float* real, float* imaginary) {
  kiss_fftr(setup_->configuration, input, setup_->spectrum.data());
  for (std::size_t k = 0; k < setup_->spectrum.size(); ++k) {
    real[k] = setup_->spectrum[k].r;
    imaginary[k] = setup_->spectrum[k].i;
  }
}

}  // namespace platform
