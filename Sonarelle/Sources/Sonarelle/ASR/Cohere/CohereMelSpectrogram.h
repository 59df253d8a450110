// CohereMelSpectrogram turns 16 kHz mono samples into the normalised log-mel features the Cohere
// encoder takes: pre-emphasis, centred framing between runs of zeros, a symmetric Hann window,
// a real FFT, a magnitude power, a Slaney-normalised mel filter bank, a guarded natural
// logarithm, and a per-bin mean and variance normalisation over the frames that hold audio.
// padOrTruncate then brings the features to the encoder's fixed frame count.
//
// The window, the filter bank and the FFT set-up are built once, at construction, and never
// change. The FFT keeps scratch memory, so one instance computes for one caller at a time (the
// pipeline calls it from its own actor only).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace platform {
class RealFFT;
}

namespace sonarelle {

class CohereMelSpectrogram {
 public:
  // Built field by field: no field has a default. For the Cohere encoder the values must agree
  // with CohereAsrConfig::MelSpec, and winLength must lie in 257 … 512 so that nFFT is 512.
  struct Config {
    int sampleRate;      // Hz
    int winLength;       // samples
    int hopLength;       // samples between frames; must be positive
    int nMels;           // mel bins (rows of the output)
    float fMin;          // Hz, lowest filter-bank frequency
    float fMax;          // Hz, highest filter-bank frequency
    float preemph;       // pre-emphasis coefficient; 0 switches it off
    float magPower;      // exponent of the FFT magnitude (2 gives a power spectrum)
    float logZeroGuard;  // added before the logarithm
    float cmvnEpsilon;   // added to the standard deviation before dividing
  };

  struct Output {
    // nMels rows of one value per frame (samples / hopLength + 1 frames).
    std::vector<std::vector<float>> mel;
    // Frames that hold audio: samples / hopLength. Every later frame is zero.
    int validFrames = 0;
  };

  struct PaddedFeatures {
    std::vector<std::vector<float>> mel;
    // The frames of real audio among the kept ones: min(fixedFrames, validFrames).
    int featureLength = 0;
  };

  // Builds the window, the filter bank and the FFT set-up. Throws platform::Error "vDSP.FFT setup
  // failed for n=<nFFT>" when no transform of nFFT points can be made (a winLength below 2).
  // Preconditions: hopLength > 0, nMels >= 0, winLength <= 2^30.
  explicit CohereMelSpectrogram(Config config);
  ~CohereMelSpectrogram();
  CohereMelSpectrogram(const CohereMelSpectrogram&) = delete;
  CohereMelSpectrogram& operator=(const CohereMelSpectrogram&) = delete;

  const Config& config() const { return config_; }
  // For winLength >= 2 the smallest power of two that is at least winLength (400 and 512 give
  // 512, 513 gives 1024); 1 for a shorter window.
  int nFFT() const { return nFFT_; }
  // nFFT values: the Hann window of winLength samples at offset (nFFT − winLength) / 2, zeros
  // around it.
  const std::vector<float>& paddedWindow() const { return paddedWindow_; }
  // nMels rows of nFFT / 2 + 1 weights, one per FFT bin.
  const std::vector<std::vector<float>>& melFilter() const { return melFilter_; }

  // compute returns the features of `audio`; never fails. Empty audio gives one zero frame.
  Output compute(std::span<const float> audio) const;

  // validFrameCount is max(samples, 0) / hopLength.
  int validFrameCount(long samples) const;

  // padOrTruncate gives every row the first row's length brought to `fixedFrames`: cut when
  // longer, padded with zeros when shorter. An empty `mel` comes back unchanged with
  // featureLength 0. Precondition: fixedFrames >= 0.
  static PaddedFeatures padOrTruncate(std::vector<std::vector<float>> mel, int validFrames,
                                      int fixedFrames);

 private:
  static std::vector<std::vector<float>> slaneyMelFilter(int sampleRate, int nFFT, int nMels,
                                                         float fMin, float fMax);

  Config config_;
  int nFFT_;
  std::vector<float> paddedWindow_;
  std::vector<std::vector<float>> melFilter_;
  // The bins of each band whose weight is not zero.
  struct BinRange {
    std::size_t first;
    std::size_t count;
  };
  std::vector<BinRange> bandBins_;
  std::unique_ptr<platform::RealFFT> fftSetup_;
};

}  // namespace sonarelle
