// A deterministic LS-EEND step model written with the model builder, for tests that must know
// every value it computes. Its geometry (fixtureMetadata) is 8 kHz audio, hop 200, window 400,
// 23 mel bands, chunkSize 10, subsampling 4, contextSize 7 (51 mel frames a step, right context
// 4), two speaker slots, 0.1 s frames, so one step covers 1 s of audio. It reads and writes the
// real model's features, all Float32:
//
//   "probs"              [1, 10, 2]: slot k of output frame j is
//                        sigmoid(kFixtureGain · (m_k − max(m_other, 0) − kFixtureThreshold)),
//                        m_k the mean of band group k (bands 11k … 11k + 10) over the frame's 4
//                        core mel frames (the window's frames from contextSize on, or its last
//                        frames when the right context is negative)
//   "enc_scale_new"      "enc_scale" + 1: a step counter that shows the caches update in place
//   "dec_kv_new"         "dec_kv" + the mean of the whole "features" window
//   "dec_scale_new"      "dec_scale" + the sum of "valid_mask" (valid frames seen)
//   "enc_kv_new", "enc_conv_cache_new"  the input + 0.5;  "cnn_window_new"  the input + a
//                        constant tensor stored in the weight file
//
// The fixture supports exactly two slots. A voice of band group k (LSEENDTestAudio.h) that is
// louder than its history, and not accompanied by the other voice, lights slot k.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Diarizer/LS-EEND/LSEENDMetadata.h"
#include "Diarizer/LS-EEND/LSEENDModel.h"

namespace sonarelle::testing {

inline constexpr float kFixtureGain = 4.0f;
inline constexpr float kFixtureThreshold = 1.5f;  // log10 units above the running mean
inline constexpr int kFixtureBandGroupWidth = 11;

// The fixture's geometry, with the given convolution delay.
LSEENDMetadata fixtureMetadata(std::int64_t convDelay = 3);

// The metadata as the snake-case JSON the model carries.
std::string snakeCaseConfig(const LSEENDMetadata& metadata);

struct LSEENDFixtureOptions {
  LSEENDMetadata metadata = fixtureMetadata();
  // The creator-defined "config" text; nothing writes snakeCaseConfig(metadata).
  std::optional<std::string> config;
  // No "config" entry at all.
  bool omitConfig = false;
};

// writeLSEENDFixtureModel writes the model at `path` (a compiled directory ending in
// ".mlmodelc", anything else a package) and returns `path`. The tensors follow
// options.metadata, which must be the fixture's geometry up to convDelay unless the config text
// is given.
std::filesystem::path writeLSEENDFixtureModel(const std::filesystem::path& path,
                                              const LSEENDFixtureOptions& options = {});

// Writes the model under `directory` and loads it on the CPU.
std::shared_ptr<LSEENDModel> loadLSEENDFixtureModel(const std::filesystem::path& directory,
                                                    const LSEENDFixtureOptions& options = {});

}  // namespace sonarelle::testing
