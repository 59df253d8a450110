// A builder-made CAM++ pair for the tests of CampPlusEmbedder. The preprocessor turns
// "waveform" [1, N] into "features" Float32 [1, ⌊N / 160⌋, 80] with value (t, d) = waveform
// sample 160 t + 2 d as received (so 1.0 arrives as 32,768); the embedding model turns "feats"
// [1, T, 80] into "embedding" [1, 192], a fixed 192 × 80 projection of each dimension's mean
// square over T. Audio whose 160-sample frames repeat (silence, a 1 kHz tone) has zero
// mean-subtracted features and so a zero embedding.
#pragma once

#include <filesystem>

namespace sonarelle::testing {

struct CampPlusFixtureOptions {
  bool asPackages = false;
  bool float16Features = false;
  bool rankTwoFeatures = false;    // "features" [T, 80]
  bool producesFeatures = true;    // else the output is "frames"
  bool producesEmbedding = true;   // else the output is "vector"
};

// Writes "CamPlusPreprocessor_v2" and "CamPlusPlus_v2" (compiled or packages) into `folder`.
std::filesystem::path writeCampPlusModels(const std::filesystem::path& folder,
                                          const CampPlusFixtureOptions& options = {});

}  // namespace sonarelle::testing
