// ParaformerConfig holds the fixed constants of the Paraformer recogniser: input scale, widths,
// encoder lengths, the decoder's fixed sizes, token ids and the integrate-and-fire thresholds.
#pragma once

#include <array>

namespace sonarelle::ParaformerConfig {

inline constexpr int sampleRate = 16000;          // Hz
inline constexpr float waveformScale = 32768.0f;  // applied to each sample in −1 … 1
inline constexpr int featureDim = 560;            // values per feature frame
inline constexpr int encoderDim = 512;            // values per encoder row and token embedding
// Encoder input lengths in feature frames, ascending.
inline constexpr std::array<int, 5> encoderBuckets = {128, 256, 512, 1024, 1800};
// Encoder rows the decoder takes; also the longest input the recogniser handles, in frames.
inline constexpr int decoderEncFrames = 512;
inline constexpr int decoderMaxTokens = 128;  // token slots of the decoder
inline constexpr int blankId = 0;
inline constexpr int sosId = 1;
inline constexpr int eosId = 2;
inline constexpr float cifThreshold = 1.0f;       // integral at which a token fires
inline constexpr float cifTailThreshold = 0.45f;  // weight added after the last row

// pickEncoderBucket is the first bucket of at least `frames` frames (128 for 0 or fewer), 1800
// above every bucket.
int pickEncoderBucket(int frames);

}  // namespace sonarelle::ParaformerConfig
