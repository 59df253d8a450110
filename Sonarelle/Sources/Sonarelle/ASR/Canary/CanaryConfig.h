// CanaryConfig holds the constants of the Canary recogniser (canary-1b-v2), the builder of its
// ten-token task prompt and the voice-activity preset for splitting long audio at pauses.
//
// Prompt: 16053, 7, 4, 16, source token, target token, 5 (punctuation and capitalisation) or 6,
// 9, 11, 13. Equal languages ask for a transcription, different ones for a translation, which
// the model was trained for only to or from English.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "ASR/Canary/CanaryLanguage.h"
#include "VAD/VadSegmentationConfig.h"

namespace sonarelle {

namespace CanaryConfig {

inline constexpr int sampleRate = 16000;
inline constexpr int maxSamples = 240000;  // one window (15 s), the preprocessor's input length
inline constexpr double chunkOverlapSeconds = 3.0;
inline constexpr int chunkOverlapSamples = 48000;  // so windows start 192,000 samples apart
inline constexpr int melDim = 128;
inline constexpr int melFrames = 1501;
inline constexpr int encoderHidden = 1024;
inline constexpr int encoderFrames = 188;
inline constexpr int maxDecoderSteps = 128;  // decoder length when the model declares none
inline constexpr int vocabSize = 16384;
inline constexpr int eosId = 3;
inline constexpr int padId = 2;
inline constexpr int bosId = 4;
inline constexpr std::array<std::int32_t, 10> promptEnTranscribePnc = {16053, 7, 4, 16, 64, 64, 5, 9, 11, 13};
inline constexpr int promptSourceLangIndex = 4;
inline constexpr int promptTargetLangIndex = 5;

// The prompt for `source` → `target`. Throws ASRError::processingFailed "canary-1b-v2 only
// supports translation to or from English; <source>→<target> is not a trained task" for two
// different languages of which neither is English.
std::vector<std::int32_t> makePrompt(CanaryLanguage source, CanaryLanguage target, bool pnc);

// The segmentation preset: speech of at least 0.15 s, never split for length, padded 0.1 s,
// ended by `minSilence` seconds of silence. Throws VadSegmentationConfigError for a negative or
// NaN `minSilence`.
VadSegmentationConfig vadSegmentation(double minSilence);

}  // namespace CanaryConfig

}  // namespace sonarelle
