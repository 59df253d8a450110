// SortformerConfig describes one streaming Sortformer set-up: the published model it matches,
// the streaming geometry (chunk core and contexts, FIFO and speaker cache), the fixed front-end
// constants and the thresholds of the speaker-cache compression. Lengths without a unit are
// model output frames: one frame is `subsamplingFactor` mel frames of `melStride` samples, 80 ms
// at 16 kHz. Use one of the presets, which match the published models; the full initialiser
// clamps its arguments into a usable geometry.
#pragma once

#include <optional>

#include "ModelNames/SortformerModelNames.h"

namespace sonarelle {

class SortformerConfig {
 public:
  // Fixed by the published models.
  static constexpr int numSpeakers = 4;        // speaker slots
  static constexpr int preEncoderDims = 512;   // values per pre-encoder embedding frame
  static constexpr int subsamplingFactor = 8;  // mel frames per output frame
  static constexpr int sampleRate = 16000;     // Hz
  static constexpr int melWindow = 400;        // samples
  static constexpr int melStride = 160;        // samples
  static constexpr int melFeatures = 128;      // mel bands per frame
  static constexpr int maxIndex = 99999;       // marks an empty cache slot during compression

  // Stores the arguments after three clamps, in this order: chunkLen to at least 1;
  // spkcacheLen to at least numSpeakers × (spkcacheSilFramesPerSpk + 1); spkcacheUpdatePeriod
  // into [chunkLen, fifoLen + chunkLen], the lower bound winning.
  SortformerConfig(std::optional<ModelNames::Sortformer::Variant> modelVariant,
                   ModelNames::Sortformer::ModelPrecision precision, int chunkLen = 6,
                   int chunkLeftContext = 1, int chunkRightContext = 7, int fifoLen = 40,
                   int spkcacheLen = 188, int spkcacheUpdatePeriod = 31,
                   float silenceThreshold = 0.2f, int spkcacheSilFramesPerSpk = 3,
                   float predScoreThreshold = 0.25f, float scoresBoostLatest = 0.05f,
                   float strongBoostRate = 0.75f, float weakBoostRate = 1.5f,
                   float minPosScoresRate = 0.5f, bool debugMode = false);

  // Presets, each built once and returned as a copy. `default_` (named so because `default` is
  // a C++ keyword) equals fastV2_1.
  static SortformerConfig default_();
  static SortformerConfig fastV2();
  static SortformerConfig fastV2_1();
  static SortformerConfig balancedV2();
  static SortformerConfig balancedV2_1();
  static SortformerConfig highContextV2();
  static SortformerConfig highContextV2_1();
  static SortformerConfig efficientV2_1();

  // The published model this configuration matches; none names no model.
  const std::optional<ModelNames::Sortformer::Variant>& modelVariant() const {
    return modelVariant_;
  }

  // Seconds per output frame, in single precision: 0.08.
  float frameDurationSeconds() const;
  // Mel frames of one model input chunk: (chunkLen + chunkLeftContext + chunkRightContext) ×
  // subsamplingFactor.
  int chunkMelFrames() const;
  // Mel frames of the chunk's core: chunkLen × subsamplingFactor.
  int coreFrames() const;

  // Whether a model built for `other` takes this configuration's input shapes: true exactly when
  // chunkMelFrames, fifoLen and spkcacheLen agree.
  bool isCompatible(const SortformerConfig& other) const;

  bool operator==(const SortformerConfig&) const = default;

  // Settable after construction; assignments bypass the clamps.
  ModelNames::Sortformer::ModelPrecision precision;
  int chunkLen;                 // output frames per chunk core, the part that is confirmed
  int chunkLeftContext;         // output frames of left context before the core
  int chunkRightContext;        // output frames of look-ahead after the core
  int fifoLen;                  // FIFO capacity, frames
  int spkcacheLen;              // speaker-cache capacity, frames
  int spkcacheUpdatePeriod;     // least frames moved from an overflowing FIFO to the cache
  int spkcacheSilFramesPerSpk;  // silence slots each speaker keeps in a compressed cache
  bool debugMode;               // lets the diarizers print diagnostic lines
  float silenceThreshold;       // a frame whose probabilities sum below this is silence
  float predScoreThreshold;     // probability floor of the cache scores; at most 1
  float scoresBoostLatest;      // score bonus of cache frames beyond spkcacheLen
  float strongBoostRate;        // share of a speaker's cache slots given the strong bonus
  float weakBoostRate;          // share given the weak bonus
  float minPosScoresRate;       // share of slots that must score positive before others drop

 private:
  std::optional<ModelNames::Sortformer::Variant> modelVariant_;
};

}  // namespace sonarelle
