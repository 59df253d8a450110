// A deterministic stand-in for the streaming Sortformer model, written with the model builder as
// a real compiled model (or package) for a given SortformerConfig geometry. It takes the six
// inputs of the real model and computes, so that a test knows every value:
//
//   "chunk_pre_encoder_embs_out"    Float32 [1, chunkMelFrames / 8, 512]: frame j's values 0–3
//       are the mean log-mel energy of band groups 0–3 (bands 32k … 32k + 31) over mel frames
//       8j … 8j + 7, mel frames past "chunk_lengths" counting as silence (the front end's log
//       floor); the other 508 values are 0.
//   "chunk_pre_encoder_lengths_out" Int32 [1] = ⌈chunk_lengths / 8⌉.
//   "speaker_preds_out"             Float32 [1, spkcacheLen + fifoLen + chunkMelFrames / 8, 4]:
//       the packed rows (the spkcache_lengths cache rows, the fifo_lengths FIFO rows, every
//       chunk row, then zeros); slot k of a row with embedding e is sigmoid(gain · (e_k − θ)).
//
// So the voice of band group k (see SortformerTestAudio.h) makes slot k active, silence makes
// every slot inactive, and crafted cache and FIFO rows give crafted probabilities. With a
// memoryShift, the chunk rows' e_k are raised by memoryShift × (spkcache_lengths + fifo_lengths)
// before the sigmoid, so what a stream carries from chunk to chunk shows in its probabilities.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Diarizer/Sortformer/SortformerConfig.h"
#include "Diarizer/Sortformer/SortformerModels.h"

namespace sonarelle::testing {

inline constexpr float kFixtureGain = 2.0f;
inline constexpr float kFixtureThreshold = -10.0f;     // log-mel energy of an active group
inline constexpr float kFixtureSilence = -16.635532f;  // ln(2^-24), the front end's floor
inline constexpr int kBandGroupWidth = 32;

struct SortformerFixtureOptions {
  // Outputs without "_out": "speaker_preds", "chunk_pre_encoder_lengths",
  // "chunk_pre_encoder_embs".
  bool plainOutputNames = false;
  // The embeddings only as Float16 "chunk_pre_encoder_embs_out".
  bool float16Embeddings = false;
  // Written as the creator-defined metadata.
  std::map<std::string, std::string> metadata;
  float memoryShift = 0;
};

// The creator-defined metadata that declares `config`'s geometry.
std::map<std::string, std::string> geometryMetadata(const SortformerConfig& config);

// writeSortformerFixtureModel writes the model for `config`'s geometry at `path` (a compiled
// directory ending in ".mlmodelc", anything else a package) and returns `path`.
std::filesystem::path writeSortformerFixtureModel(const std::filesystem::path& path,
                                                  const SortformerConfig& config,
                                                  const SortformerFixtureOptions& options = {});

// Loads a fixture model for `config` from a fresh directory under `directory`, on the CPU.
SortformerModels loadSortformerFixtureModels(const std::filesystem::path& directory,
                                             const SortformerConfig& config,
                                             const SortformerFixtureOptions& options = {});

// What the model computes, for tests that predict its outputs. `mel` holds `melLength` valid
// frames (frame-major, 128 values a frame); the result has chunkMelFrames / 8 frames of 512.
std::vector<float> fixtureChunkEmbeddings(std::span<const float> mel, int melLength,
                                          int chunkMelFrames);
// Slot probabilities of one embedding row (its first four values), raised by `shift`.
std::vector<float> fixtureSlotProbabilities(std::span<const float> embedding, float shift = 0);
// An embedding row whose slot probabilities are `probabilities` (each in (0, 1)).
std::vector<float> embeddingForProbabilities(const std::vector<float>& probabilities);

}  // namespace sonarelle::testing
