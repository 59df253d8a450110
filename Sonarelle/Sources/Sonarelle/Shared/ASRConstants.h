// ASRConstants holds the fixed numbers of the Parakeet TDT family (rates, frame sizes, limits,
// confidence bounds), the SentencePiece markers, and the sentence-final punctuation from which
// a recogniser learns which vocabulary entries end a sentence. They agree with each other:
// 240,000 samples are 15 s at 16 kHz and one encoder frame is 8 hops of 160 samples, 0.08 s.
#pragma once

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace sonarelle::ASRConstants {

inline constexpr int sampleRate = 16000;                    // Hz
inline constexpr double maxDurationSeconds = 15;
inline constexpr int maxModelSamples = 240000;
inline constexpr double minimumAudioDurationSeconds = 0.3;
inline constexpr int melHopSize = 160;                      // samples
inline constexpr int encoderSubsampling = 8;                // mel frames per encoder frame
inline constexpr int encoderHiddenSize = 1024;
inline constexpr int decoderHiddenSize = 640;
inline constexpr int samplesPerEncoderFrame = 1280;
inline constexpr double secondsPerEncoderFrame = 0.08;
inline constexpr double highWERThreshold = 0.15;
inline constexpr const char* sentencePieceWordBoundary = "\u2581";
inline constexpr const char* sentencePieceUnknownToken = "<unk>";
inline constexpr int standardOverlapFrames = 25;
inline constexpr int duplicateFrameTolerance = 25;
inline constexpr float minConfidence = 0.1f;
inline constexpr float maxConfidence = 1.0f;

// [7883, 7956, 8020], built once.
const std::vector<int>& punctuationTokens();
// ".", "?", "!", "。", "？", "！", built once.
const std::set<std::string>& sentenceFinalPunctuation();

// ceil(samples / 1280): 0 for 0, 1 for 1 to 1280, 2 for 1281.
int calculateEncoderFrames(long long samples);
// sampleRate × 0.3 truncated: 4800 at 16 kHz.
int minimumRequiredSamples(int sampleRate);
// The ids whose text is a sentence-final mark, alone or after one leading "▁" or space.
std::set<int> punctuationTokenIds(const std::unordered_map<int, std::string>& vocabulary);

}  // namespace sonarelle::ASRConstants
