// NemotronMelExtractor is the log-mel front end of one Nemotron streaming chunk: 16 kHz samples
// in, the encoder's Float32 [1, nMels, frames] input out. Every call stands alone (the edges
// are zero-padded and the pre-emphasis starts from 0); continuity between chunks comes from the
// recogniser's mel cache.
//
// The shared AudioMelSpectrogram reuses work buffers, so one extractor serves one caller at a
// time.
#pragma once

#include <memory>
#include <vector>

#include "Shared/AudioMelSpectrogram.h"

namespace platform {
class MLMultiArray;
}

namespace sonarelle {

struct NemotronMelExtractor {
  // The Nemotron settings for `melFeatures` bands: 16 kHz, 512-point DFT, hop 160, symmetric
  // Hann window of 400, 0 to 8000 Hz, pre-emphasis 0.97, ln(power + 2^-24), no rounding of the
  // frame count.
  static NemotronMelExtractor make(int melFeatures);

  // floor((N + 112) / 160) + 1 frames for N > 0 samples, one frame of zeros for none, written
  // band-major. Throws when the array cannot be made.
  std::shared_ptr<platform::MLMultiArray> melSpectrogram(const std::vector<float>& samples) const;

  std::shared_ptr<AudioMelSpectrogram> mel;
  int nMels = 128;
  int hopLength = 160;  // for callers; melSpectrogram does not read it
};

}  // namespace sonarelle
