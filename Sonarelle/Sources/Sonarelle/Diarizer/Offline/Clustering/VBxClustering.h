// VBxClustering refines the agglomerative clusters with VBx, a variational Bayes clustering of the
// embeddings' PLDA features. Each training embedding is one frame; every speaker has a Gaussian
// mean in the PLDA space with prior variance psi, and the only prior over speakers is the mixture
// weight vector (no transitions between frames). It estimates each frame's responsibilities
// (gamma) and the mixture weights (pi); speakers whose weight collapses drop out, which corrects
// the agglomerative speaker count. Nothing here fails: problems fall back to the warm start.
#pragma once

#include <optional>
#include <vector>

#include "Diarizer/Offline/Clustering/SpeakerCountConstraints.h"
#include "Diarizer/Offline/Core/OfflineDiarizerConfig.h"
#include "Diarizer/Offline/Core/VBxOutput.h"
#include "Shared/AppLogger.h"

namespace sonarelle {

struct VBxClustering {
  // Stores the configuration and the PLDA psi vector (the transform's phiParameters), the only
  // part of the PLDA transform VBx reads.
  VBxClustering(OfflineDiarizerConfig config, std::vector<double> psi);

  // Runs VBx over T rows of D PLDA features, warm-started from their agglomerative labels
  // (numbered from 0; a label above the count of distinct labels minus one is clamped to it).
  // Reads clustering.warmStartFa/Fb and vbx.maxIterations/convergenceTolerance. gamma has T rows
  // of K responsibilities, hardClusters one row with each frame's most responsible speaker.
  VBxOutput refine(const std::vector<std::vector<double>>& rhoFeatures,
                   const std::vector<int>& initialClusters) const;

  // When the speaker count found lies outside the constraints, re-clusters the training
  // embeddings (the frames VBx clustered) with k-means into the nearest bound, keeping the best
  // of ten seeded runs; gamma, pi and the ELBOs stay. Without constraints, or with a count inside
  // them, the output comes back unchanged.
  static VBxOutput applyConstraints(const VBxOutput& output,
                                    const std::vector<std::vector<double>>& trainingEmbeddings,
                                    const std::optional<SpeakerCountConstraints>& constraints);

  OfflineDiarizerConfig config;
  std::vector<double> psi;
  AppLogger logger{"OfflineVBx"};

 private:
  struct Estimate {
    std::vector<double> gamma;  // T × K, row-major
    std::vector<double> pi;     // K
    std::vector<double> elbos;  // one per iteration that ran
  };

  // features: T × D row-major; initialGamma: T × K row-major. Throws ASRError (processingFailed)
  // when T, K, D or D × K exceed the 32-bit sizes of the matrix routines.
  static Estimate runVBx(std::vector<double> features, size_t frameCount,
                         size_t dimension, const std::vector<double>& phi,
                         std::vector<double> initialGamma, size_t speakerCount,
                         int maxIterations, double epsilon, double Fa, double Fb,
                         double initSmoothing);
  static std::vector<std::vector<double>> reshapeGamma(const std::vector<double>& gamma,
                                                       size_t frameCount, size_t speakerCount);
};

}  // namespace sonarelle
