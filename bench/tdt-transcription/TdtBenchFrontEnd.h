// The TDT benchmarks' front end of realistic size, written with the builder: the log-mel
// preprocessor and the Conformer-style encoder of a v3 set, and speech from espeak-ng to feed it.
//
//   preprocessor  "audio_signal" [1, 240000], "audio_length" → "mel" [1, 128, 1501], "mel_length":
//                 centred frames (256 zeros each side) of n_fft 512, hop 160 through a fixed
//                 convolution with the Hann-windowed (400) DFT basis, power, a 128-band mel
//                 matrix, log, and per-band normalisation over the window
//   encoder       "mel", "mel_length" → "encoder" [1, 1024, T], "encoder_length": three stride-2
//                 3×3 convolutions of 256 channels (the last two depthwise then pointwise), a
//                 linear to 512, 12 Conformer blocks (half-step feed-forward 512 → 2,048 with SiLU,
//                 8-head self-attention, convolution module: pointwise 512 → 1,024 and GLU,
//                 depthwise kernel 9, batch norm, SiLU, pointwise; second half-step feed-forward;
//                 layer norm), a linear to 1,024. Functions "main" (1,501 mel frames, T = 188) and
//                 "enc_5000ms" (501 frames, T = 63) share the weights, stored Float16.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ModelRuntime/MLModel.h"

namespace tdtbench {

inline constexpr int kWindowSamples = 240000;
inline constexpr int kMelFrames = kWindowSamples / 160 + 1;  // 1,501

// Writes the encoder with both functions to `path`, and its weights as raw Float32 files with an
// index (params.txt, params/) into `parameterDirectory`; returns the parameter count.
long writeEncoder(const std::filesystem::path& path, const std::filesystem::path& parameterDirectory);
// The same encoder with one function per (name, mel frames) over shared weights; the first is the
// default function.
long writeEncoderFunctions(const std::filesystem::path& path, const std::filesystem::path& parameterDirectory,
                           const std::vector<std::pair<std::string, int>>& functions);
void writePreprocessor(const std::filesystem::path& path);
// Multiply-adds × 2 of the encoder on `melFrames` frames.
double encoderFlops(int melFrames);
// About 30 s of meeting talk.
const std::string& meetingText();
// `text` spoken by espeak-ng (150 words a minute) at 16 kHz; the WAV goes into `work`.
std::vector<float> speech(const std::filesystem::path& work, const std::string& text = meetingText());

// A model on the CPU with at most `threads` threads, its function `function` when given.
std::shared_ptr<platform::MLModel> loadOnCpu(const std::filesystem::path& path, int threads,
                                             const std::optional<std::string>& function = std::nullopt);

}  // namespace tdtbench
