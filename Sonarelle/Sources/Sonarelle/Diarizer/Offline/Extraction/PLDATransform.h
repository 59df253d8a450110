// PLDATransform turns 256-dimensional speaker embeddings into 128-dimensional PLDA features
// ("rho") by running the PldaRho model on batches of at most 32, and carries the PLDA psi
// vector (the across-speaker variance that VBx uses as its prior). The projection lies wholly in
// the model.
//
// Model contract: input "embeddings" Float32 [n, 256], 1 ≤ n ≤ 32; output "rho" Float32 with
// n × 128 values read as dense row-major rows.
//
// Copies share the model and the memory optimizer; batches of one call run one after another.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "ModelRuntime/MLModel.h"
#include "Shared/ANEMemoryOptimizer.h"
#include "Shared/AppLogger.h"

namespace sonarelle {

struct PLDATransform {
  PLDATransform(std::shared_ptr<platform::MLModel> pldaRhoModel, std::vector<double> psi);

  const std::vector<double>& phiParameters() const { return psi; }

  // transform returns one PLDA feature row per embedding, in input order; an empty list gives an
  // empty list without touching the model. A zero-input warm-up prediction runs first on every
  // call; its failure is logged and ignored. Throws OfflineDiarizationError invalidConfiguration
  // for the first embedding that does not have 256 values (before any prediction) and
  // processingFailed when the model yields no "rho" array; allocation and prediction errors
  // propagate, and a cancelled task throws platform::CancellationError before each batch.
  std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings) const;
  // transform of one embedding; the same errors ("-dim embedding, got " in the message).
  std::vector<double> transform(const std::vector<float>& embedding) const;

  // score is the cosine similarity of two PLDA features; 0 when `a` does not have 128 values,
  // `b` differs from it in length, or either is a zero vector.
  double score(const std::vector<double>& a, const std::vector<double>& b) const;

  std::shared_ptr<platform::MLModel> pldaRhoModel;
  std::vector<double> psi;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;  // private to this transform and its copies
  AppLogger logger{"OfflinePLDA"};
  int embeddingDimension = 256;
  int rhoDimension = 128;
  int maxBatchSize = 32;

 private:
  void performWarmup() const;
  std::vector<std::vector<double>> transformBatch(std::span<const std::vector<float>> batch) const;
};

}  // namespace sonarelle
