// SenseVoiceConfig holds the fixed constants of the SenseVoice recogniser: feature width,
// encoder lengths, query positions, token ids and the input scale.
#pragma once

#include <array>
#include <cstdint>

namespace sonarelle::SenseVoiceConfig {

inline constexpr int featureDim = 560;  // values per feature frame
// Encoder lengths in frames, ascending; the recogniser falls back to these when the encoder
// declares none of its own.
inline constexpr std::array<int, 5> buckets = {128, 256, 512, 1024, 1800};
inline constexpr int numQueryTokens = 4;  // logits rows ahead of the audio frames
inline constexpr int blankId = 0;
inline constexpr std::int32_t defaultLanguage = 0;
inline constexpr std::int32_t defaultTextNorm = 15;
inline constexpr int sampleRate = 16000;          // Hz
inline constexpr float waveformScale = 32768.0f;  // applied to each sample in −1 … 1
inline constexpr int maxFrames = buckets.back();  // frames

// pickBucket is the first bucket of at least `frames` frames: 128 for 0 or fewer, 1800 above
// 1800.
int pickBucket(int frames);

}  // namespace sonarelle::SenseVoiceConfig
