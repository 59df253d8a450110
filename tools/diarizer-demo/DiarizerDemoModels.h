// DiarizerDemoModels writes a models directory for the diarizer whose weights are chosen by hand,
// not trained: they tell apart two voices of clearly different pitch and nothing else. Every model
// starts from the same front end: the energy around each of a few frequencies in 64 ms frames
// every 20 ms (a Hann-windowed cosine and sine pair per frequency), pooled into a low band
// (60–150 Hz, where only a low voice has its fundamental) and a middle band (180–350 Hz),
// smoothed over 220 ms to tell speech from silence and over 500 ms to tell the voices apart.
//
//   Segmentation  "audio" [n, 1, 160000] → "segments" [n, 500, 7]: non-speech when the bands are
//                 quiet, else local speaker 0 when the low band holds a large share, else 1
//   FBank         "audio" [1, 1, 160000] → "fbank_features" [1, 2, 500]: per frame how low
//                 (first row) or high (second row) the voice sounds, in 0 … 1
//   Embedding     "fbank_features" + "weights" [1, 500] → "embedding" [1, 256]: the weighted
//                 mean of both rows, the low one in the first 128 values, the high one after
//   PldaRho       "embeddings" [n, 256] → "rho" [n, 128]: pairwise sums, centred on 0
//
// plda-parameters.json holds psi, 128 ones.
#pragma once

#include <filesystem>

namespace sablewick::demo {

// Writes the four compiled models and plda-parameters.json into `directory`, creating it and
// replacing files of the same names. Throws platform::Error when a file cannot be written.
void writeDiarizerDemoModels(const std::filesystem::path& directory);

}  // namespace sablewick::demo
