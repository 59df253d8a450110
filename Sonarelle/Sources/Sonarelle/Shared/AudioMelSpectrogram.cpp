/*
 * Turns audio samples into log-mel energies: the signal is pre-emphasised and zero-padded as the
 * call asks, cut into overlapping windowed frames, transformed to power spectra, weighted by
 * triangular mel bands and passed through a logarithm. The constructor prepares the window, the
 * filterbank and the non-zero span of each band, which later calls only read. computeFlat and
 * computeFlatTransposed share computeFrames, computeFlatTransposedInBlocks cuts the recording
 * itself, and both routes end in computeFrameRange; compute is a separate, plainer path. Short
 * runs write to the object's scratch_, so one instance must not serve two calls at once.
 */
#include "Shared/AudioMelSpectrogram.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "Foundation/Precondition.h"
#include "ModelRuntime/Program/ThreadPool.h"
#include "Numerics/RealFFT.h"
#include "Numerics/VDSP.h"

namespace sonarelle {

namespace {

// 2π rounded toward zero to single precision (bit pattern 0x40C90FDA), one unit in the last
// place below the nearest float; the window is defined with it.
const float kTwoPi = std::bit_cast<float>(std::uint32_t{0x40C90FDA});

// The Slaney mel scale: linear below 1 kHz, logarithmic above.
constexpr float kBreakHz = 1000.0f;
constexpr float kHzPerMel = 66.666664f;     // 200 / 3
constexpr float kBreakMel = 15.000001f;     // 1000 / 66.666664
constexpr float kLogStep = 0.068751775f;    // ln 6.4 / 27

// 500 Hz gives 500 / 66.67 = 7.5 mel, and 8000 Hz gives ln 8 / 0.06875 + 15 = about 45.2 mel.
float hzToMel(float hz) {
  return hz >= kBreakHz ? std::log(hz / kBreakHz) / kLogStep + kBreakMel : hz / kHzPerMel;
}

// Inverse of hzToMel. Both branch at the same point, where the logarithm is 0, so 1000 Hz maps to
// kBreakMel and back to exactly 1000 Hz.
float melToHz(float mel) {
  return mel >= kBreakMel ? std::exp((mel - kBreakMel) * kLogStep) * kBreakHz : mel * kHzPerMel;
}

// Frames one pool thread takes at a time, a few milliseconds of work: calls of fewer than two
// such pieces (every streaming chunk) stay on the caller's thread.
constexpr std::int64_t kFramesPerPiece = 512;

// One pool for all instances, created on the first call that needs it; the language makes that
// first initialisation thread-safe.
platform::mil::ThreadPool& framePool() {
  static platform::mil::ThreadPool pool(platform::mil::ThreadPool::processors());
  return pool;
}

}  // namespace

// Working memory that every frame overwrites. Two threads must never hold the same one, which is
// why each piece of pool work makes its own.
struct AudioMelSpectrogram::Scratch {
  std::unique_ptr<platform::RealFFT> dft;  // null when nFFT has no set-up
  std::vector<float> frame;      // nFFT
  std::vector<float> realOut;    // nBins
  std::vector<float> imagOut;    // nBins
  std::vector<float> powerSpec;  // nBins
  std::vector<float> imagSq;     // nBins
};

AudioMelSpectrogram::AudioMelSpectrogram(int sampleRate, int nMels, int nFFT, int hopLength,
                                         int winLength, float preemph, int padTo, float logFloor,
                                         LogFloorMode logFloorMode, bool windowPeriodic,
                                         std::optional<std::vector<float>> window,
                                         std::optional<std::vector<float>> filterbank)
    : sampleRate_(sampleRate),
      nFFT_(nFFT),
      hopLength_(hopLength),
      winLength_(winLength),
      fMin_(0),
      fMax_(static_cast<float>(sampleRate) * 0.5f),
      preemph_(preemph),
      logFloor_(logFloor),
      logFloorMode_(logFloorMode),
      nMels_(nMels),
      padTo_(std::max(1, padTo)),
      windowPeriodic_(windowPeriodic) {
  // A longer window would make the centring offset in computeFrameRange negative and write outside
  // the frame buffer.
  platform::precondition(winLength <= nFFT, "the mel window must fit in the DFT frame");
  hannWindow_ = window ? std::move(*window) : createHannWindow(winLength, windowPeriodic);
  platform::precondition(static_cast<int>(hannWindow_.size()) == winLength,
                         "a given mel window has winLength values");
  const auto bins = static_cast<std::size_t>(binCount());
  if (filterbank) {
    platform::precondition(filterbank->size() == static_cast<std::size_t>(nMels) * bins,
                           "a given mel filterbank has nMels × nBins values");
    // Splits the given flat filterbank into rows: band b occupies values b × bins up to (b + 1) ×
    // bins.
    for (int b = 0; b < nMels; ++b) {
      const auto first = filterbank->begin() + static_cast<std::ptrdiff_t>(b * bins);
      melFilterbank_.emplace_back(first, first + static_cast<std::ptrdiff_t>(bins));
    }
  } else {
    melFilterbank_ = createMelFilterbank(nFFT, nMels, sampleRate, fMin_, fMax_);
  }
  // Keeps the rows a second time as one contiguous array, and for each the half-open range from
  // its first to just past its last non-zero weight. A row 0, 0, 0.2, 0.5, 0.1, 0 gets the span 2
  // to 5. In a row of zeros the forward search ends at the row's end and the backward one at its
  // beginning, so the span becomes empty and the band's sum stays 0.
  for (const auto& row : melFilterbank_) {
    melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());
    const auto nonZero = [](float weight) { return weight != 0.0f; };
    const auto first = std::find_if(row.begin(), row.end(), nonZero);
    const auto last = std::find_if(row.rbegin(), row.rend(), nonZero).base();
    melBandSpans_.push_back(first < last ? BandSpan{static_cast<std::size_t>(first - row.begin()),
                                                    static_cast<std::size_t>(last - row.begin())}
                                         : BandSpan{0, 0});
  }
  // Comes last because makeScratch sizes its buffers from members set above.
  scratch_ = makeScratch();
}

AudioMelSpectrogram::~AudioMelSpectrogram() = default;

std::unique_ptr<AudioMelSpectrogram::Scratch> AudioMelSpectrogram::makeScratch() const {
  const auto bins = static_cast<std::size_t>(binCount());
  auto scratch = std::make_unique<Scratch>();
  scratch->dft = platform::RealFFT::make(static_cast<std::size_t>(nFFT_));
  scratch->frame.assign(static_cast<std::size_t>(nFFT_), 0.0f);
  scratch->realOut.assign(bins, 0.0f);
  scratch->imagOut.assign(bins, 0.0f);
  scratch->powerSpec.assign(bins, 0.0f);
  scratch->imagSq.assign(bins, 0.0f);
  return scratch;
}

// A periodic window divides by its length, a symmetric one by length - 1. Length 4 periodic gives
// 0, 0.5, 1, 0.5; length 5 symmetric gives the same values followed by a closing 0.
std::vector<float> AudioMelSpectrogram::createHannWindow(int length, bool periodic) {
  if (length <= 0) return {};
  const float denominator = static_cast<float>(periodic ? length : length - 1);
  std::vector<float> window(static_cast<std::size_t>(length));
  for (int i = 0; i < length; ++i) {
    window[static_cast<std::size_t>(i)] =
        (1.0f - std::cos((static_cast<float>(i) * kTwoPi) / denominator)) * 0.5f;
  }
  return window;
}

// Builds one triangle per band over the DFT bins. The edges are equally spaced in mel, not in Hz,
// so the triangles widen towards high frequencies above the 1 kHz break.
std::vector<std::vector<float>> AudioMelSpectrogram::createMelFilterbank(int nFFT, int nMels,
                                                                         int sampleRate, float fMin,
                                                                         float fMax) {
  const int bins = nFFT / 2 + 1;
  const float melMin = hzToMel(fMin);
  const float melMax = hzToMel(fMax);
  // Band b uses edges b, b + 1 and b + 2 as left, centre and right, so neighbours overlap by half
  // and nMels bands need nMels + 2 edges.
  std::vector<float> edges(static_cast<std::size_t>(nMels + 2));
  for (int i = 0; i < nMels + 2; ++i) {
    const float mel = melMin + ((melMax - melMin) * static_cast<float>(i)) / static_cast<float>(nMels + 1);
    edges[static_cast<std::size_t>(i)] = melToHz(mel);
  }
  std::vector<float> frequencies(static_cast<std::size_t>(bins));
  // Bin k lies at k × sampleRate / nFFT: at 16000 Hz with nFFT 512 the bins are 31.25 Hz apart and
  // the last, 256, falls on 8000 Hz.
  for (int k = 0; k < bins; ++k) {
    frequencies[static_cast<std::size_t>(k)] =
        (static_cast<float>(sampleRate) * static_cast<float>(k)) / static_cast<float>(nFFT);
  }
  std::vector<std::vector<float>> filterbank(static_cast<std::size_t>(nMels),
                                             std::vector<float>(static_cast<std::size_t>(bins), 0.0f));
  for (std::size_t b = 0; b < filterbank.size(); ++b) {
    const float left = edges[b];
    const float centre = edges[b + 1];
    const float right = edges[b + 2];
    // Scales each triangle to an area of 1 in Hz, so wide bands do not gain energy from their
    // width. Edges 100, 200 and 300 Hz give a peak of 2 / 200 = 0.01 and a weight of 0.005 at 150
    // Hz.
    const float enorm = 2.0f / (right - left);
    for (std::size_t k = 0; k < frequencies.size(); ++k) {
      const float f = frequencies[k];
      // The centre itself belongs to the falling side, where its weight is the full enorm. A
      // triangle too narrow to contain a bin leaves its row at zero.
      if (left <= f && f < centre) {
        filterbank[b][k] = (enorm * (f - left)) / (centre - left);
      } else if (centre <= f && f <= right) {
        filterbank[b][k] = (enorm * (right - f)) / (right - centre);
      }
    }
  }
  return filterbank;
}

// Passes true for alwaysPreemphasize, so the pre-emphasis step runs even with a coefficient of 0;
// the transposed variant skips it then and copies the samples.
AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlat(std::span<const float> audio,
                                                                 float lastAudioSample) {
  return computeFrames(audio, lastAudioSample, PaddingMode::center, std::nullopt, true,
                       Layout::bandMajor);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposed(
    std::span<const float> audio, float lastAudioSample, PaddingMode paddingMode,
    std::optional<int> expectedFrameCount) {
  return computeFrames(audio, lastAudioSample, paddingMode, expectedFrameCount, false,
                       Layout::frameMajor);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposedInBlocks(
    std::span<const float> audio, int blockFrames) {
  const auto count = static_cast<std::int64_t>(audio.size());
  // Must match the centred frame count of computeFrames. With 16000 samples, nFFT 512, window 400
  // and hop 160 it is (16000 + 512 - 400) / 160 + 1 = 101.
  const std::int64_t frames = (count + 2 * (nFFT_ / 2) - winLength_) / hopLength_ + 1;
  if (frames < 1 || audio.empty()) return computeFlatTransposed(audio, 0);
  // Rounds up to a multiple of padTo_: 101 frames with padTo_ 16 become (100 / 16 + 1) × 16 = 112.
  const std::int64_t padded = ((frames - 1) / padTo_ + 1) * padTo_;
  // Blocks of one piece at most, so that every pool thread has some.
  const std::int64_t block = std::clamp<std::int64_t>(blockFrames, 1, kFramesPerPiece);
  const std::int64_t blocks = (frames + block - 1) / block;
  // Frame t reads the samples [t × hop + reach, t × hop + reach + winLength); in a block cut
  // out of the recording, its first `lead` frames read the block's own zero padding instead of
  // the samples before it, so each block starts that many frames early and skips them.
  const std::int64_t pad = nFFT_ / 2;
  // With nFFT 512, window 400 and hop 160, reach is 56 - 256 = -200 and lead is 359 / 160 = 2:
  // frames 0 and 1 start at samples -200 and -40, frame 2 at 120.
  const std::int64_t reach = (nFFT_ - winLength_) / 2 - pad;
  const std::int64_t lead = (-reach + hopLength_ - 1) / hopLength_;
  std::vector<float> mel(static_cast<std::size_t>(nMels_ * padded), 0.0f);
  const auto computeBlocks = [&](std::int64_t firstBlock, std::int64_t endBlock, Scratch& scratch) {
    std::vector<float> signal;
    for (std::int64_t index = firstBlock; index < endBlock; ++index) {
      const std::int64_t first = index * block;
      const std::int64_t last = std::min(frames, first + block);
      // Never an empty cut: a block of frames past the end starts on the last sample's frame.
      const std::int64_t begin = std::min((first - std::min(first, lead)) * hopLength_,
                                          (count - 1) / hopLength_ * hopLength_);
      // begin is a multiple of the hop, so this division is exact. A block starting at frame 512
      // with lead 2 begins at sample 510 × 160 = 81600 and skips 2 frames; when begin was capped
      // near the end, more are skipped.
      const std::int64_t early = first - begin / hopLength_;
      // One past the last sample that the block's final frame reads, limited to the recording.
      const std::int64_t end = std::min(count, (last - 1) * hopLength_ + reach + winLength_);
      // Passes the sample just before the cut, so pre-emphasis continues across block borders as
      // if the recording had not been divided.
      fillSignal(audio.subspan(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)),
                 begin > 0 ? audio[static_cast<std::size_t>(begin - 1)] : 0.0f, preemph_ != 0, pad,
                 signal);
      // Each block writes only its own rows, starting at first × nMels_, so the threads need no
      // lock on mel.
      computeFrameRange(signal.data(), static_cast<std::int64_t>(signal.size()), early,
                        early + last - first, Destination{mel.data() + first * nMels_, nMels_, 1},
                        scratch);
    }
  };
  if (blocks == 1) {
    computeBlocks(0, 1, *scratch_);
  } else {
    framePool().parallelFor(blocks, 1, [&](std::int64_t firstBlock, std::int64_t endBlock) {
      computeBlocks(firstBlock, endBlock, *makeScratch());
    });
  }
  return FlatResult{std::move(mel), static_cast<int>(frames), static_cast<int>(padded)};
}

// Writes x[i] - preemph × x[i - 1] between two runs of `pad` zeros, with lastAudioSample standing
// before the first sample. With 0.97, the input 1, 1 after a 0 becomes 1, 0.03. The audio must not
// be empty when pre-emphasis runs, as its first sample is read directly; callers check this.
void AudioMelSpectrogram::fillSignal(std::span<const float> audio, float lastAudioSample,
                                     bool preemphasize, std::int64_t pad,
                                     std::vector<float>& signal) const {
  const auto count = static_cast<std::int64_t>(audio.size());
  // assign also resets a reused vector, so no samples of an earlier block remain in the padding.
  signal.assign(static_cast<std::size_t>(count + 2 * pad), 0.0f);
  float* samples = signal.data() + pad;
  if (preemphasize) {
    const float carried = lastAudioSample * preemph_;  // rounded before the subtraction
    samples[0] = audio[0] - carried;
    if (count > 1) {
      // Reads the original audio rather than the output, so each difference uses the unfiltered
      // previous sample.
      platform::vDSP_vsma(audio.data(), 1, -preemph_, audio.data() + 1, 1, samples + 1, 1,
                          static_cast<std::size_t>(count - 1));
    }
  } else {
    std::memcpy(samples, audio.data(), static_cast<std::size_t>(count) * sizeof(float));
  }
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFrames(
    std::span<const float> audio, float lastAudioSample, PaddingMode mode,
    std::optional<int> expectedFrameCount, bool alwaysPreemphasize, Layout layout) {
  const auto count = static_cast<std::int64_t>(audio.size());
  const std::int64_t pad = mode == PaddingMode::center ? nFFT_ / 2 : 0;
  const std::int64_t length = count + 2 * pad;
  // Integer division truncates toward zero, so without padding an input less than one hop shorter
  // than nFFT still yields a frame: 500 samples with nFFT 512 and hop 160 give -12 / 160 + 1 = 1.
  const std::int64_t frames = mode == PaddingMode::center
                                  ? (length - winLength_) / hopLength_ + 1
                                  : std::max<std::int64_t>(0, (count - nFFT_) / hopLength_ + 1);
  // An expected count replaces the computed one. Frames it adds past the signal are all zeros
  // before the transform.
  const std::int64_t n = expectedFrameCount.value_or(static_cast<int>(frames));
  if (n < 1 || audio.empty()) {
    // No frames still returns one row of nMels_ zeros, with a frame count of 0 and a padded count
    // of 1.
    return FlatResult{std::vector<float>(static_cast<std::size_t>(nMels_), 0.0f), 0, 1};
  }
  const std::int64_t padded = ((n - 1) / padTo_ + 1) * padTo_;

  std::vector<float> signal;
  fillSignal(audio, lastAudioSample, alwaysPreemphasize || preemph_ != 0, pad, signal);
  // Frames between n and padded are never written and stay 0, not the logarithm of the floor.
  std::vector<float> mel(static_cast<std::size_t>(nMels_ * padded), 0.0f);
  // Band-major puts band b of frame t at b × padded + t; frame-major puts it at t × nMels_ + b.
  const Destination destination = layout == Layout::bandMajor
                                      ? Destination{mel.data(), 1, padded}
                                      : Destination{mel.data(), nMels_, 1};
  if (n < 2 * kFramesPerPiece) {
    computeFrameRange(signal.data(), length, 0, n, destination, *scratch_);
  } else {
    framePool().parallelFor(n, kFramesPerPiece, [&](std::int64_t first, std::int64_t last) {
      Destination part = destination;
      // computeFrameRange counts its output from its own first frame, so the start is moved to
      // this piece's place.
      part.out += first * destination.frameStride;
      computeFrameRange(signal.data(), length, first, last, part, *makeScratch());
    });
  }
  return FlatResult{std::move(mel), static_cast<int>(n), static_cast<int>(padded)};
}

// Computes frames first to last - 1 of an already padded signal. Reads are placed by the absolute
// frame t, writes by t - first, which lets a block skip its early frames without leaving a gap in
// the output.
void AudioMelSpectrogram::computeFrameRange(const float* signal, std::int64_t length,
                                            std::int64_t first, std::int64_t last,
                                            Destination destination, Scratch& scratch) const {
  const auto bins = static_cast<std::size_t>(binCount());
  // Centres the window in the DFT frame: a window of 400 in 512 leaves 56 zeros on each side.
  const std::int64_t offset = (nFFT_ - winLength_) / 2;
  float* frame = scratch.frame.data();
  float* power = scratch.powerSpec.data();
  for (std::int64_t t = first; t < last; ++t) {
    // Needed for each frame: one cut short by the end of the signal would otherwise keep samples
    // of the frame before.
    platform::vDSP_vclr(frame, 1, scratch.frame.size());
    const std::int64_t start = t * hopLength_ + offset;
    // Limits the read to what the signal still has; zero or less means the frame starts past its
    // end and stays silent.
    const std::int64_t taken = std::min<std::int64_t>(length - start, winLength_);
    if (taken > 0) {
      platform::vDSP_vmul(signal + start, 1, hannWindow_.data(), 1, frame + offset, 1,
                          static_cast<std::size_t>(taken));
    }
    // Without a DFT set-up the power spectrum stays as it was.
    if (scratch.dft) {
      scratch.dft->forward(frame, scratch.realOut.data(), scratch.imagOut.data());
      platform::vDSP_vsq(scratch.realOut.data(), 1, power, 1, bins);
      platform::vDSP_vsq(scratch.imagOut.data(), 1, scratch.imagSq.data(), 1, bins);
      platform::vDSP_vadd(power, 1, scratch.imagSq.data(), 1, power, 1, bins);
    }
    // Each band weighs only the bins under its triangle; a product over the whole filterbank
    // per frame costs far more than the frame's transform.
    float* out = destination.out + (t - first) * destination.frameStride;
    for (std::size_t b = 0; b < melBandSpans_.size(); ++b) {
      const float* weights = melFilterbankFlat_.data() + b * bins;
      float sum = 0.0f;
      for (std::size_t k = melBandSpans_[b].first; k < melBandSpans_[b].end; ++k) {
        sum += weights[k] * power[k];
      }
      out[static_cast<std::int64_t>(b) * destination.bandStride] = logOf(sum);
    }
  }
}

// With a floor of 0.001, an energy of 0.001 gives ln 0.002 = -6.21 in additive mode and ln 0.001 =
// -6.91 otherwise. A positive floor keeps an energy of 0 from reaching log(0) in both modes.
float AudioMelSpectrogram::logOf(float energy) const {
  if (logFloorMode_ == LogFloorMode::additive) return std::log(energy + logFloor_);
  return energy <= logFloor_ ? std::log(logFloor_) : std::log(energy);
}

// Squared magnitude of each bin for one frame, which must already be windowed. A short frame is
// filled with zeros and a long one cut at nFFT_; without a DFT set-up the result is all zeros.
std::vector<float> AudioMelSpectrogram::computePowerSpectrum(const std::vector<float>& frame) {
  const auto bins = static_cast<std::size_t>(binCount());
  std::vector<float> power(bins, 0.0f);
  if (!scratch_->dft) return power;
  std::vector<float> input(static_cast<std::size_t>(nFFT_), 0.0f);
  std::copy_n(frame.begin(), std::min(frame.size(), input.size()), input.begin());
  std::vector<float> real(bins);
  std::vector<float> imaginary(bins);
  scratch_->dft->forward(input.data(), real.data(), imaginary.data());
  std::vector<float> imaginarySquared(bins);
  platform::vDSP_vsq(real.data(), 1, power.data(), 1, bins);
  platform::vDSP_vsq(imaginary.data(), 1, imaginarySquared.data(), 1, bins);
  platform::vDSP_vadd(power.data(), 1, imaginarySquared.data(), 1, power.data(), 1, bins);
  return power;
}

// Returns one linear energy per band; the caller applies logOf. Clipping the span to the
// spectrum's size lets a shorter spectrum count as zeros beyond its end.
std::vector<float> AudioMelSpectrogram::applyMelFilterbank(const std::vector<float>& powerSpec) const {
  std::vector<float> energies;
  energies.reserve(melFilterbank_.size());
  for (std::size_t b = 0; b < melFilterbank_.size(); ++b) {
    const std::vector<float>& row = melFilterbank_[b];
    const std::size_t end = std::min(melBandSpans_[b].end, powerSpec.size());
    float sum = 0;
    for (std::size_t k = melBandSpans_[b].first; k < end; ++k) sum += row[k] * powerSpec[k];
    energies.push_back(sum);
  }
  return energies;
}

// Works without centre padding or pre-emphasis, so it returns fewer frames than the centred calls:
// 16000 samples with window 400 and hop 160 give 15600 / 160 + 1 = 98.
AudioMelSpectrogram::NestedResult AudioMelSpectrogram::compute(const std::vector<float>& audio) {
  const auto count = static_cast<std::int64_t>(audio.size());
  const std::int64_t frames = (count - winLength_) / hopLength_ + 1;
  if (frames < 1) return NestedResult{{}, 0};
  std::vector<std::vector<float>> bands(static_cast<std::size_t>(nMels_),
                                        std::vector<float>(static_cast<std::size_t>(frames)));
  for (std::int64_t t = 0; t < frames; ++t) {
    std::vector<float> frame(static_cast<std::size_t>(nFFT_), 0.0f);
    // The window sits at the start of the frame, not its centre; such a shift changes only the
    // phase of the transform, not the power. The second condition leaves zeros where the audio
    // ends early.
    for (std::int64_t j = 0; j < winLength_ && t * hopLength_ + j < count; ++j) {
      frame[static_cast<std::size_t>(j)] =
          audio[static_cast<std::size_t>(t * hopLength_ + j)] * hannWindow_[static_cast<std::size_t>(j)];
    }
    const std::vector<float> energies = applyMelFilterbank(computePowerSpectrum(frame));
    for (std::size_t b = 0; b < energies.size(); ++b) {
      bands[b][static_cast<std::size_t>(t)] = logOf(energies[b]);
    }
  }
  return NestedResult{{std::move(bands)}, static_cast<int>(frames)};
}

}  // namespace sonarelle
