// Nemotron3StreamingFrontend computes log-mel frames from audio that arrives piece by piece and
// cuts them into the model's chunks as soon as a chunk's core and right context exist; when the
// stream ends it hands out whatever is left. Its frames and chunks equal those of the whole
// recording's features cut by Nemotron3FeatureLoader, whatever the sizes of the pieces.
//
// Mel frame f is centred on stream sample 160·f: it is computed once its whole 512-sample span
// has arrived, or, when the stream is finished, with the missing tail as zeros. Buffers stay
// bounded: the audio keeps only the samples of frames not yet computed plus one, the mel cache
// only the frames from the next chunk's left context on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Diarizer/Nemotron3/Nemotron3Config.h"
#include "Diarizer/Nemotron3/Nemotron3FeatureLoader.h"
#include "Shared/AudioMelSpectrogram.h"

namespace sonarelle {

class Nemotron3StreamingFrontend {
 public:
  static constexpr float preemph = 0.97f;

  explicit Nemotron3StreamingFrontend(Nemotron3Config config);

  // appendAudio adds 16 kHz mono samples to the stream.
  void appendAudio(std::span<const float> samples);
  // nextChunk returns the next chunk whose core and right context have arrived; with `final`
  // (the stream is being finished) the next chunk of what is left. Nothing when there is none.
  std::optional<Nemotron3MelChunk> nextChunk(bool final);
  // reset starts a new, empty stream.
  void reset();

  // computeFrames writes the log-mel frames first ..< first + count of a stream of
  // `streamLength` samples to `destination` (count × 128 values), pre-emphasised across any
  // boundary; samples past the stream read as zeros. `samples` holds the stream from index
  // `samplesStart` on, at least from the sample before frame first's span. `mel` must be a
  // calculator from makeCalculator. The frames agree to the bit with the whole-buffer run's,
  // which pre-emphasises inside a default calculator.
  static void computeFrames(AudioMelSpectrogram& mel, std::span<const float> samples,
                            std::int64_t samplesStart, std::int64_t streamLength,
                            std::int64_t first, std::int64_t count, float* destination);
  // A calculator for computeFrames: 128 mels, FFT 512, hop 160, window 400, no pre-emphasis.
  static AudioMelSpectrogram makeCalculator();

  std::int64_t samplesReceived() const { return samplesReceived_; }
  int melFramesComputed() const { return melFramesComputed_; }
  int nextCoreMel() const { return nextCoreMel_; }
  // Samples and mel frames held for later chunks.
  std::size_t bufferedSamples() const { return audio_.size(); }
  std::size_t cachedMelFrames() const {
    return melCache_.size() / static_cast<std::size_t>(Nemotron3Config::melFeatures);
  }

 private:
  // Brings melFramesComputed_ up to what the received audio allows.
  void computeMel(bool final);

  Nemotron3Config config_;
  AudioMelSpectrogram mel_;
  // Sample positions are 64-bit: a day of audio has more samples than an int holds.
  std::vector<float> audio_;  // stream samples from audioStart_ on
  std::int64_t audioStart_ = 0;
  std::int64_t samplesReceived_ = 0;
  std::vector<float> melCache_;  // frames from melCacheStart_ on, frame-major
  int melCacheStart_ = 0;
  int melFramesComputed_ = 0;
  int nextCoreMel_ = 0;
};

}  // namespace sonarelle
