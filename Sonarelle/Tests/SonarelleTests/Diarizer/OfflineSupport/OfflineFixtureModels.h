// Deterministic stand-ins for the offline pipeline's four models, written with the model builder
// as real compiled model directories, plus "plda-parameters.json". They tell three test tones
// apart (see ToneAudio.h):
//
//   Segmentation  "audio" [n ≤ 32, 1, window] → "segments" [n, frames, 7]. Matched filters of
//                 400 samples every 270 measure each tone's energy; a frame scores class 1, 2 or
//                 3 for the loudest tone present (local speaker 0, 1 or 2) and class 0 when no
//                 tone is present. Classes 4–6 never win.
//   FBank         "audio" [1, 1, window] → "fbank_features" [1, 1, 3, fbankFrames]: the log
//                 energy of each tone band in frames of 400 samples every 160, with the sign of
//                 every odd frame flipped so that the pipeline's per-bin mean removal on padded
//                 windows leaves the bands' levels intact.
//   Embedding     "fbank_features" + "weights" [1, fbankFrames] → "embedding" [1, 256]: the
//                 mask-weighted mean band pattern (signs restored), sharpened by a softmax, so a
//                 mask over tone A points along axis 0, tone B along axis 2 and tone C along axis
//                 4, each with a small fixed off-axis part.
//   PldaRho       "embeddings" [n ≤ 32, 256] → "rho" [n, 128] with rho_i = x_2i + x_2i+1 exactly.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Diarizer/Offline/Core/OfflineDiarizerModels.h"

namespace sonarelle::testing {

inline constexpr int kFixtureSampleRate = 16000;
inline constexpr int kSegmentationFrameLength = 400;  // samples
inline constexpr int kSegmentationFrameStep = 270;    // samples
inline constexpr int kFbankFrameLength = 400;         // samples
inline constexpr int kFbankFrameStep = 160;           // samples
inline constexpr int kFixtureBands = 3;               // one per tone
inline constexpr int kEmbeddingDimension = 256;
inline constexpr int kRhoDimension = 128;
inline constexpr float kEmbeddingGain = 8.0f;  // length of a tone's embedding

struct OfflineFixtureOptions {
  int windowSamples = 160000;  // must match the configuration's samplesPerWindow
};

// Frames the fixture models produce for one window.
int segmentationFrames(int windowSamples);
int fbankFrames(int windowSamples);

// The psi vector written to plda-parameters.json.
std::vector<float> fixturePsi();
// The text of a plda-parameters.json holding `psi`.
std::string pldaParametersJSON(const std::vector<float>& psi);

// writeOfflineModelsDirectory writes "Segmentation.mlmodelc", "FBank.mlmodelc",
// "Embedding.mlmodelc", "PldaRho.mlmodelc" and "plda-parameters.json" into `folder` (created if
// needed), the layout of the diarizer repository's offline file set, with the revision marker
// that lets the model cache take the folder as complete (so a hub load in offline mode reads it
// from <root>/speaker-diarization). Returns `folder`.
std::filesystem::path writeOfflineModelsDirectory(const std::filesystem::path& folder,
                                                  const OfflineFixtureOptions& options = {});

// Loads a directory written by writeOfflineModelsDirectory on the CPU; compilationDuration 0.
OfflineDiarizerModels loadOfflineFixtureModels(const std::filesystem::path& folder);

// The embedding axis a tone's masks point along (0, 2 or 4).
int toneAxis(int toneIndex);

}  // namespace sonarelle::testing
