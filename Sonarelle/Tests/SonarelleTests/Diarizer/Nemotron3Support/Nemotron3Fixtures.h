// Fixtures for tests of the Nemotron 3 diarizer and of engines that take their speaker labels
// from it: builder-made models whose outputs follow test tones, the weight assets, the hub
// repository layout, and the tones themselves.
//
// The fixture models (any Nemotron3Config geometry, the presets included) compute:
//   embedding   encoder frame j's dims 0–7 are the mean log-mel values of 8 band groups (mel
//               bins 16k … 16k + 15) over its 8 mel frames; dims 8–511 are 0. The monolithic
//               model returns them as "chunk_pre_encode_embs", taking mel frames past
//               "chunk_lengths" as silence; for the split graph the same comes from the
//               projection file of writeNemotron3Projection, which sees the zero padding as it
//               is (so a recording whose last encoder frame is partly padding ends in a few
//               active 10 ms frames there).
//   speaker_preds       each packed row (m valid cache rows, f valid FIFO rows, then the chunk's
//                       rows, from the length inputs) gets slot k = sigmoid(g · (e_k − θ)) of
//                       its embedding e, g = kNemotron3FixtureGain, θ = kNemotron3FixtureThreshold;
//                       rows past the packed sequence repeat its last row.
//   speaker_preds_10ms  each row repeated 8 times, the u-th copy raised by u · kNemotron3HighResStep,
//                       so a 10 ms frame shows which encoder row and which position it came from.
//   The split model multiplies both by "output_mask".
// So slot k is active exactly while a tone of nemotron3SlotToneFrequency(k) sounds (amplitude
// kNemotron3ToneAmplitude), and silent otherwise; several slots may sound at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Diarizer/Nemotron3/Nemotron3Config.h"
#include "ModelRuntime/MLModel.h"

namespace sonarelle::testing {

inline constexpr float kNemotron3FixtureGain = 2.0f;
inline constexpr float kNemotron3FixtureThreshold = -13.25f;  // mean log-mel: a tone's group is above, silence below
inline constexpr float kNemotron3HighResStep = 1.0f / 1024;
inline constexpr float kNemotron3ToneAmplitude = 0.3f;
inline constexpr std::size_t kNemotron3SilenceEmbeddingBytes = 2048;
inline constexpr std::size_t kNemotron3ProjectionBytes = 2097152;

// A small geometry: chunk 4, left 0, right 2, FIFO 4, cache 24, update period 3 (chunkMelFrames
// 48, packedFrames 34), model "Nemotron3Diarizer_fixture.mlmodelc" (or "…_fixture_split…").
Nemotron3Config nemotron3FixtureConfig(bool splitGraph = false);

// The output data type a fixture model declares.
enum class Nemotron3FixtureOutputType { float32, float16 };

// Writes the monolithic fixture model for `config` as a compiled model at `model`, or as a
// package when `model` ends in ".mlpackage".
void writeNemotron3MonolithicModel(const std::filesystem::path& model,
                                   const Nemotron3Config& config,
                                   Nemotron3FixtureOutputType outputType =
                                       Nemotron3FixtureOutputType::float32);
// Writes the split-graph fixture model for `config`.
void writeNemotron3SplitModel(const std::filesystem::path& model, const Nemotron3Config& config);

// The model `inner` with a description that declares no data type for any output, answering
// like `inner`.
std::shared_ptr<platform::MLModel> withUndeclaredOutputTypes(std::shared_ptr<platform::MLModel> inner);

// The fixture silence embedding: 512 values, value i = −1 − i / 512.
std::vector<float> nemotron3FixtureSilenceEmbedding();
// Writes "learnable_sil_emb.bin" of `bytes` bytes (the fixture embedding, repeated or cut) into
// `directory`.
void writeNemotron3SilenceEmbedding(const std::filesystem::path& directory,
                                    std::size_t bytes = kNemotron3SilenceEmbeddingBytes);
// The fixture projection, 1,024 × 512 row-major: input i feeds output dim (i mod 128) / 16 with
// weight 1/128, so dims 0–7 are the band-group means of 8 mel frames.
std::vector<float> nemotron3FixtureProjection();
// Writes "pre_encode_proj_t.bin" of `bytes` bytes into `directory`.
void writeNemotron3Projection(const std::filesystem::path& directory,
                              std::size_t bytes = kNemotron3ProjectionBytes);
// Writes the weights marker with `content` into `directory`.
void writeNemotron3WeightsMarker(const std::filesystem::path& directory,
                                 const std::string& content = "ga-2026-09-23\n");

// Writes a repository folder as the hub and the cache lay it out: the model for `config` at
// <hubSubdirectory>/<modelFileName>, "learnable_sil_emb.bin" and, for the split graph,
// "pre_encode_proj_t.bin". With `marker` the weights marker is written too. Returns `folder`.
std::filesystem::path writeNemotron3Repository(const std::filesystem::path& folder,
                                               const Nemotron3Config& config, bool marker = true);

// The frequency of the tone that slot `slot` (0–7) follows: the centre of its band group.
double nemotron3SlotToneFrequency(int slot);

struct Nemotron3ToneStretch {
  int slot = 0;
  double start = 0;  // seconds
  double end = 0;    // seconds
};

// `seconds` of 16 kHz audio (rounded to whole samples) holding the stretches, each fading in and
// out over 10 ms so that its edges reach no other slot's band group; silence (zeros) elsewhere.
// A stretch that runs to the very end of the audio is cut there and may touch its neighbouring
// slots in the last frames.
std::vector<float> nemotron3ToneAudio(double seconds,
                                      const std::vector<Nemotron3ToneStretch>& stretches);

}  // namespace sonarelle::testing
