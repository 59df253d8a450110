// AudioMelSpectrogram turns mono 32-bit float samples into log-mel features, the input of the
// toolkit's speech models that take mel features; each engine configures its own instance. The
// pipeline: pre-emphasis, padding, framing with a Hann window centred in an nFFT-point frame,
// the unnormalised DFT's power spectrum, a triangular Slaney-scale filterbank with area
// normalisation over 0 to sampleRate / 2, and a natural logarithm with a floor. All arithmetic
// is single precision.
//
// Work buffers, window, filterbank and DFT set-up are made once; a short call allocates only its
// padded signal and its output. A call of many frames shares them out among the process's pool
// threads, each with work buffers of its own. One instance serves one caller at a time: calls
// write the shared work buffers, so concurrent users need an instance each.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace sonarelle {

class AudioMelSpectrogram {
 public:
  enum class PaddingMode {
    center,     // nFFT / 2 zeros on both sides; frame t is centred on sample t × hopLength
    prePadded,  // the caller has padded; frames = (count − nFFT) / hopLength + 1
  };
  enum class LogFloorMode {
    additive,  // ln(energy + floor)
    clamped,   // ln(max(energy, floor))
  };

  static constexpr float defaultPreemph = 0.97f;

  // Flat features: nMels × numFrames values, of which the first melLength frames are computed
  // and the rest, up to a multiple of padTo, are zeros.
  struct FlatResult {
    std::vector<float> mel;
    int melLength = 0;
    int numFrames = 0;
  };
  struct NestedResult {
    std::vector<std::vector<std::vector<float>>> mel;  // [1][nMels][frames]
    int melLength = 0;
  };

  // `window` (winLength values) replaces the Hann window and `filterbank` (nMels × (nFFT / 2 + 1)
  // values, band-major) the computed filterbank. Preconditions: winLength <= nFFT and the given
  // lists have those lengths. padTo below 1 counts as 1.
  explicit AudioMelSpectrogram(int sampleRate = 16000, int nMels = 128, int nFFT = 512,
                               int hopLength = 160, int winLength = 400,
                               float preemph = defaultPreemph, int padTo = 1,
                               float logFloor = 5.9604645e-8f,  // 2^-24
                               LogFloorMode logFloorMode = LogFloorMode::additive,
                               bool windowPeriodic = false,
                               std::optional<std::vector<float>> window = std::nullopt,
                               std::optional<std::vector<float>> filterbank = std::nullopt);
  ~AudioMelSpectrogram();
  AudioMelSpectrogram(const AudioMelSpectrogram&) = delete;
  AudioMelSpectrogram& operator=(const AudioMelSpectrogram&) = delete;

  // Band-major features (band b of frame t at b × numFrames + t) in centre padding.
  // `lastAudioSample` is the sample before `audio` in its stream, for the pre-emphasis (0 at the
  // start of a stream). Empty or too short audio gives one frame of zeros: (nMels zeros, 0, 1).
  FlatResult computeFlat(std::span<const float> audio, float lastAudioSample = 0);
  // Frame-major features (band b of frame t at t × nMels + b). `expectedFrameCount` fixes the
  // frame count, larger or smaller than the audio gives; frames that start past the padded
  // signal hold ln of the floor. With preemph 0 the samples are used as they are.
  FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample,
                                   PaddingMode paddingMode,
                                   std::optional<int> expectedFrameCount = std::nullopt);
  FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample = 0) {
    return computeFlatTransposed(audio, lastAudioSample, PaddingMode::center);
  }
  // computeFlatTransposedInBlocks equals computeFlatTransposed(audio, 0, center) frame for
  // frame, computed at most `blockFrames` frames at a time (at least 1), so besides the result it
  // holds one block of the signal per thread instead of a padded copy of the whole recording.
  FlatResult computeFlatTransposedInBlocks(std::span<const float> audio, int blockFrames);
  // A simpler framing without padding or pre-emphasis, the window at the start of each frame;
  // no frame gives (empty, 0).
  NestedResult compute(const std::vector<float>& audio);

  const std::vector<std::vector<float>>& getFilterbank() const { return melFilterbank_; }
  const std::vector<float>& getHannWindow() const { return hannWindow_; }
  int nFFT() const { return nFFT_; }
  int hopLength() const { return hopLength_; }
  int winLength() const { return winLength_; }

 private:
  enum class Layout { bandMajor, frameMajor };
  // The transform and work buffers of one thread's frames.
  struct Scratch;
  // Where frame t, band b goes: out[t × frameStride + b × bandStride].
  struct Destination {
    float* out;
    std::int64_t frameStride;
    std::int64_t bandStride;
  };

  static std::vector<float> createHannWindow(int length, bool periodic);
  static std::vector<std::vector<float>> createMelFilterbank(int nFFT, int nMels, int sampleRate,
                                                             float fMin, float fMax);
  FlatResult computeFrames(std::span<const float> audio, float lastAudioSample, PaddingMode mode,
                           std::optional<int> expectedFrameCount, bool alwaysPreemphasize,
                           Layout layout);
  // signal[pad + k] = audio[k], pre-emphasised when asked, with `pad` zeros on both sides.
  void fillSignal(std::span<const float> audio, float lastAudioSample, bool preemphasize,
                  std::int64_t pad, std::vector<float>& signal) const;
  // Frames [first, last) of a signal of `length` samples, frame first at `destination`.
  void computeFrameRange(const float* signal, std::int64_t length, std::int64_t first,
                         std::int64_t last, Destination destination, Scratch& scratch) const;
  std::unique_ptr<Scratch> makeScratch() const;
  std::vector<float> computePowerSpectrum(const std::vector<float>& frame);
  std::vector<float> applyMelFilterbank(const std::vector<float>& powerSpec) const;
  float logOf(float energy) const;
  int binCount() const { return nFFT_ / 2 + 1; }

  int sampleRate_;
  int nFFT_;
  int hopLength_;
  int winLength_;
  float fMin_;
  float fMax_;
  float preemph_;
  float logFloor_;
  LogFloorMode logFloorMode_;
  int nMels_;
  int padTo_;
  bool windowPeriodic_;
  std::vector<float> hannWindow_;
  std::vector<std::vector<float>> melFilterbank_;  // nMels rows of nBins
  std::vector<float> melFilterbankFlat_;           // the rows end to end
  struct BandSpan {
    std::size_t first;  // first bin of non-zero weight
    std::size_t end;    // one past the last; first == end for an all-zero band
  };
  std::vector<BandSpan> melBandSpans_;
  std::unique_ptr<Scratch> scratch_;  // the calling thread's
};

}  // namespace sonarelle
