/*
 * Refines an initial hard clustering with a variational Bayes mixture model and can replace the
 * result by k-means when its speaker count breaks given bounds. refine pads the features, turns
 * the labels into a matrix of responsibilities, hands both to runVBx and labels each frame by its
 * largest responsibility. runVBx alternates between speaker posteriors computed from gamma and a
 * gamma computed from those posteriors, so the steps inside its loop depend on their order.
 * applyConstraints works on a finished output and returns it as it is or as an adjusted copy.
 * Inside runVBx matrices are flat and row-major.
 */
#include "Diarizer/Offline/Clustering/VBxClustering.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "ASR/Parakeet/AsrTypes.h"
#include "Diarizer/Offline/Clustering/KMeansClustering.h"
#include "Foundation/Error.h"
#include "Foundation/NumberFormatting.h"
#include "Numerics/BLAS.h"

namespace sonarelle {
namespace {

using platform::NumberFormatting::description;

// The natural logarithm of 2π, the constant each dimension adds to a Gaussian log density.
constexpr double kLog2Pi = 1.8378770664093453;
// Keeps the prior variances above zero, and is also the limit under which a precision is not
// inverted.
constexpr double kPriorFloor = 1e-12;
constexpr double kInverseCeiling = 1e12;
// Applied to a mixture weight before its logarithm, so a speaker whose weight has reached 0 scores
// about −18.4 instead of minus infinity.
constexpr double kWeightFloor = 1e-8;
// Sharpness of the warm start: with two speakers a one-hot row becomes about 0.9991 and 0.0009.
constexpr double kWarmStartSmoothing = 7.0;
// Re-clustering runs of the speaker-count constraints: seeds 0 … 9, 100 iterations each.
constexpr std::uint64_t kConstraintSeeds = 10;
constexpr int kConstraintIterations = 100;

const AppLogger& constraintLogger() {
  static const AppLogger logger("OfflineVBx");
  return logger;
}

// NaN fails the first comparison and infinity the second test.
bool isPositiveFinite(double value) { return value > 0 && std::isfinite(value); }

// Scales a row to sum 1; a row whose sum is not positive and finite becomes uniform.
void normalizeRow(double* row, size_t count) {
  double sum = 0;
  // One NaN or infinite entry spoils the sum, so the whole row is then replaced, not just that
  // entry.
  for (size_t k = 0; k < count; ++k) sum += row[k];
  if (!isPositiveFinite(sum)) {
    std::fill(row, row + count, 1.0 / static_cast<double>(count));
    return;
  }
  for (size_t k = 0; k < count; ++k) row[k] /= sum;
}

// The index of the largest value, the first winning ties; 0 for fewer than two values.
int argmax(const std::vector<double>& row) {
  size_t best = 0;
  for (size_t k = 1; k < row.size(); ++k) {
    if (row[k] > row[best]) best = k;
  }
  return static_cast<int>(best);
}

ASRError sizeError(const std::string& what) {
  return ASRError::processingFailed(what + " exceeds supported range");
}

}  // namespace

VBxClustering::VBxClustering(OfflineDiarizerConfig config, std::vector<double> psi)
    : config(std::move(config)), psi(std::move(psi)) {}

VBxOutput VBxClustering::refine(const std::vector<std::vector<double>>& rhoFeatures,
                                const std::vector<int>& initialClusters) const {
  const size_t frameCount = rhoFeatures.size();
  if (frameCount == 0) return {};
  const size_t dimension = rhoFeatures.front().size();
  if (dimension == 0) {
    logger.error("VBx received empty feature vectors");
    return {};
  }

  // A local copy, because the method is const and the fallback below must not change the member.
  std::vector<double> phi = psi;
  if (phi.size() != dimension) {
    logger.warning("PLDA psi dimension (" + std::to_string(phi.size()) +
                   ") mismatches rho dimension (" + std::to_string(dimension) +
                   "); falling back to identity");
    phi.assign(dimension, 1.0);
  }

  std::map<int, int> histogram;
  for (int label : initialClusters) ++histogram[label];
  // The number of distinct labels sets the number of mixture columns, and it is 1 when there are
  // no labels. VBx can empty a column but never adds one.
  const size_t speakerCount = std::max<size_t>(histogram.size(), 1);
  // Dictionary notation: "[0: 12, 1: 7]", "[:]" when empty.
  std::string histogramText;
  for (const auto& [label, count] : histogram) {
    histogramText += (histogramText.empty() ? "" : ", ") + std::to_string(label) + ": " +
                     std::to_string(count);
  }
  logger.debug("VBx warm start clusters: " + std::to_string(speakerCount) + " histogram: [" +
               (histogram.empty() ? ":" : histogramText) + "]");

  // A feature row shorter than the first counts as zeros beyond its end.
  std::vector<double> features(frameCount * dimension, 0.0);
  for (size_t t = 0; t < frameCount; ++t) {
    const size_t available = std::min(rhoFeatures[t].size(), dimension);
    std::copy_n(rhoFeatures[t].begin(), available, features.begin() + t * dimension);
  }
  std::vector<double> initialGamma(frameCount * speakerCount, 0.0);
  // Without labels there is a single speaker, so each frame belongs to it fully.
  if (initialClusters.empty()) {
    std::fill(initialGamma.begin(), initialGamma.end(), 1.0 / static_cast<double>(speakerCount));
  }
  // A frame without a label keeps an all-zero row, which runVBx turns into a uniform one.
  for (size_t t = 0; t < std::min(initialClusters.size(), frameCount); ++t) {
    // Labels are expected to run from 0 without gaps. Labels 0, 0, 5 make two columns, and the 5
    // is clamped into column 1.
    const int label = std::clamp(initialClusters[t], 0, static_cast<int>(speakerCount) - 1);
    initialGamma[t * speakerCount + static_cast<size_t>(label)] = 1.0;
  }

  Estimate estimate;
  try {
    // The features are moved in, but initialGamma is copied because the handler below still needs
    // it.
    estimate = runVBx(std::move(features), frameCount, dimension, phi, initialGamma, speakerCount,
                      config.vbx.maxIterations, config.vbx.convergenceTolerance,
                      config.clustering.warmStartFa, config.clustering.warmStartFb,
                      kWarmStartSmoothing);
  } catch (const platform::Error& error) {
    logger.error("VBx failed to prepare BLAS arguments: " + error.localizedDescription());
    // On failure the warm start itself becomes the result, with equal weights and no ELBO values,
    // so callers still get labels.
    estimate = {std::move(initialGamma),
                std::vector<double>(speakerCount, 1.0 / static_cast<double>(speakerCount)),
                {}};
  }

  VBxOutput output;
  output.gamma = reshapeGamma(estimate.gamma, frameCount, speakerCount);
  std::vector<int> labels;
  labels.reserve(frameCount);
  for (const std::vector<double>& row : output.gamma) labels.push_back(argmax(row));
  // hardClusters is a list of label lists; VBx fills it with one list that covers all frames.
  output.hardClusters = {std::move(labels)};
  output.pi = std::move(estimate.pi);
  // This counts the mixture columns, including any that no frame chose as its largest.
  output.numClusters = static_cast<int>(speakerCount);
  output.elbos = std::move(estimate.elbos);
  if (output.pi.empty()) {
    logger.debug("VBx mixture weights unavailable");
  } else {
    const auto [smallest, largest] = std::minmax_element(output.pi.begin(), output.pi.end());
    logger.debug("VBx mixture weights \u2013 min: " + description(*smallest) +
                 ", max: " + description(*largest) + ", count: " + std::to_string(speakerCount));
  }
  return output;
}

VBxClustering::Estimate VBxClustering::runVBx(std::vector<double> features,
                                              size_t frameCount, size_t dimension,
                                              const std::vector<double>& phi,
                                              std::vector<double> initialGamma,
                                              size_t speakerCount, int maxIterations,
                                              double epsilon, double Fa, double Fb,
                                              double initSmoothing) {
  constexpr size_t kIntLimit = std::numeric_limits<std::int32_t>::max();
  // The separate limits come first so that the K × D product tested afterwards cannot overflow a
  // 64-bit size_t.
  if (frameCount > kIntLimit) throw sizeError("VBx frame count");
  if (speakerCount > kIntLimit) throw sizeError("VBx speaker count");
  if (dimension > kIntLimit) throw sizeError("VBx feature dimension");
  // Scratch matrices of K × D entries are indexed with 32-bit BLAS arguments as well.
  if (dimension * speakerCount > kIntLimit) throw sizeError("VBx speaker count");
  const size_t T = frameCount;
  const size_t K = speakerCount;
  const size_t D = dimension;
  const int t32 = static_cast<int>(T);
  const int k32 = static_cast<int>(K);
  const int d32 = static_cast<int>(D);

  std::vector<double> gamma = std::move(initialGamma);
  // A softmax of each row times the smoothing factor turns hard labels into soft ones, so a frame
  // can still move to another speaker. Subtracting the largest entry keeps the exponentials at 1
  // or below. A factor of 0 gives uniform rows, and a negative one skips the step.
  if (initSmoothing >= 0) {
    for (size_t t = 0; t < T; ++t) {
      double* row = &gamma[t * K];
      double largest = -std::numeric_limits<double>::infinity();
      for (size_t k = 0; k < K; ++k) {
        row[k] *= initSmoothing;
        largest = std::max(largest, row[k]);
      }
      for (size_t k = 0; k < K; ++k) row[k] = std::exp(row[k] - largest);
      normalizeRow(row, K);
    }
  }
  // This also covers the path without smoothing, where an all-zero row has to become uniform
  // before the first iteration.
  for (size_t t = 0; t < T; ++t) normalizeRow(&gamma[t * K], K);
  std::vector<double> pi(K, 1.0 / static_cast<double>(K));

  std::vector<double> prior(D);
  // The floor keeps the square root below real when a value of phi is zero or negative.
  for (size_t d = 0; d < D; ++d) prior[d] = std::max(phi[d], kPriorFloor);
  // The features are scaled in place: nothing reads them unscaled afterwards.
  std::vector<double> rho = std::move(features);
  std::vector<double> frameConstant(T);
  for (size_t t = 0; t < T; ++t) {
    double squares = 0;
    for (size_t d = 0; d < D; ++d) {
      // The unscaled value is held in x because the squared norm needs it after the array entry is
      // overwritten.
      const double x = rho[t * D + d];
      squares += x * x;
      rho[t * D + d] = x * std::sqrt(prior[d]);
    }
    // The log density of the frame under a standard normal. It is the same for every speaker, so
    // it cancels in gamma and matters only to the ELBO.
    frameConstant[t] = -0.5 * (squares + static_cast<double>(D) * kLog2Pi);
  }

  std::vector<double> elbos;
  elbos.reserve(static_cast<size_t>(std::max(1, maxIterations)));
  // Multiplying the transposed gamma by a vector of ones gives its column sums.
  const std::vector<double> ones(T, 1.0);
  std::vector<double> counts(K);
  std::vector<double> invL(K * D);
  std::vector<double> alpha(K * D);
  std::vector<double> gammaRho(K * D);
  std::vector<double> logP(T * K);
  std::vector<double> c(K);
  std::vector<double> logPi(K);
  std::vector<double> row(K);
  // Fa scales the evidence of the frames and Fb the pull of the prior: a larger Fb lowers the
  // ratio and draws the speaker means in alpha towards zero.
  const double ratio = Fa / Fb;
  // With maxIterations of 0 or less the smoothed warm start, uniform weights and an empty ELBO
  // list are returned.
  for (int iteration = 0; iteration < maxIterations; ++iteration) {
    // counts[k] becomes the soft number of frames held by speaker k.
    platform::dgemv(platform::Transpose::transpose, t32, k32, 1.0, gamma.data(), k32,
                    ones.data(), 1, 0.0, counts.data(), 1);
    for (size_t k = 0; k < K; ++k) {
      for (size_t d = 0; d < D; ++d) {
        // L is the posterior precision of one speaker dimension and invL its variance. With ratio
        // 0.5, count 10 and prior 2, L is 11 and the variance about 0.091; a speaker without
        // frames keeps the prior's variance of 1.
        const double L = 1.0 + ratio * counts[k] * prior[d];
        invL[k * D + d] = L <= kPriorFloor ? kInverseCeiling : 1.0 / L;
      }
    }
    // Each row of gammaRho is the sum of the scaled frames weighted by one speaker's
    // responsibilities.
    platform::dgemm(platform::Transpose::transpose, platform::Transpose::none, k32, d32, t32,
                    1.0, gamma.data(), k32, rho.data(), d32, 0.0, gammaRho.data(), d32);
    // c is accumulated below, so it must be cleared on each iteration.
    std::fill(c.begin(), c.end(), 0.0);
    for (size_t k = 0; k < K; ++k) {
      for (size_t d = 0; d < D; ++d) {
        const size_t i = k * D + d;
        // alpha is the posterior mean. Variance plus squared mean is the expected square of the
        // speaker variable, which c weights by the prior and sums over the dimensions.
        alpha[i] = ratio * invL[i] * gammaRho[i];
        c[k] += (invL[i] + alpha[i] * alpha[i]) * prior[d];
      }
    }
    // logP receives the dot product of each scaled frame with each speaker mean, the part of the
    // score that depends on both.
    platform::dgemm(platform::Transpose::none, platform::Transpose::transpose, t32, k32, d32, 1.0,
                    rho.data(), d32, alpha.data(), d32, 0.0, logP.data(), k32);
    for (size_t k = 0; k < K; ++k) logPi[k] = std::log(std::max(pi[k], kWeightFloor));

    double logLikelihood = 0;
    for (size_t t = 0; t < T; ++t) {
      double largest = -std::numeric_limits<double>::infinity();
      for (size_t k = 0; k < K; ++k) {
        // The expected log likelihood, scaled by Fa, plus the log weight. The weights are those of
        // the previous iteration, since pi is updated only after this loop.
        row[k] = Fa * (logP[t * K + k] - 0.5 * c[k] + frameConstant[t]) + logPi[k];
        largest = std::max(largest, row[k]);
      }
      double sum = 0;
      for (size_t k = 0; k < K; ++k) {
        // Scores can be far below what exp can represent. For −1000 and −1001 both exponentials
        // would underflow to 0; relative to the largest they are 1 and 0.368, which gives shares
        // of about 0.73 and 0.27.
        row[k] = std::exp(row[k] - largest);
        sum += row[k];
      }
      double* gammaRow = &gamma[t * K];
      if (isPositiveFinite(sum)) {
        for (size_t k = 0; k < K; ++k) gammaRow[k] = row[k] / sum;
        // Adding the largest score back undoes the shift, so this is the logarithm of the sum of
        // the original exponentials.
        logLikelihood += largest + std::log(sum);
      } else {
        // A NaN score makes the sum NaN. The frame is then shared equally, so that NaN does not
        // reach the weights and the next iteration through gamma.
        std::fill(gammaRow, gammaRow + K, 1.0 / static_cast<double>(K));
        logLikelihood += largest;
      }
    }

    // The new weights are each speaker's share of the responsibilities just computed, so this has
    // to follow the frame loop.
    platform::dgemv(platform::Transpose::transpose, t32, k32, 1.0, gamma.data(), k32,
                    ones.data(), 1, 0.0, pi.data(), 1);
    normalizeRow(pi.data(), K);

    double sumLogInvL = 0;
    double sumInvL = 0;
    double sumAlphaSquared = 0;
    // These sums use the posteriors that produced the current gamma; they are not recomputed from
    // it before the ELBO is formed.
    for (size_t i = 0; i < K * D; ++i) {
      sumLogInvL += std::log(invL[i]);
      sumInvL += invL[i];
      sumAlphaSquared += alpha[i] * alpha[i];
    }
    // The bracket is minus twice the divergence of the speaker posteriors from their standard
    // normal prior. Each entry adds log(invL) − invL − alpha² + 1, which is 0 for variance 1 and
    // mean 0 and negative otherwise; the D × K term supplies the ones.
    const double elbo =
        logLikelihood + Fb / 2 * (sumLogInvL - sumInvL - sumAlphaSquared +
                                  static_cast<double>(D) * static_cast<double>(K));
    elbos.push_back(elbo);
    // The first iteration has no earlier value to compare with. The tolerance is an absolute
    // difference, and a NaN ELBO never meets it, so the loop then runs to its limit.
    if (iteration > 0 && std::abs(elbo - elbos[elbos.size() - 2]) < epsilon) break;
  }
  return {std::move(gamma), std::move(pi), std::move(elbos)};
}

std::vector<std::vector<double>> VBxClustering::reshapeGamma(const std::vector<double>& gamma,
                                                             size_t frameCount,
                                                             size_t speakerCount) {
  std::vector<std::vector<double>> rows(frameCount);
  for (size_t t = 0; t < frameCount; ++t) {
    // Frame t occupies the entries from t × K up to but not including (t + 1) × K: with three
    // speakers, frame 2 is entries 6 to 8.
    rows[t].assign(gamma.begin() + static_cast<std::ptrdiff_t>(t * speakerCount),
                   gamma.begin() + static_cast<std::ptrdiff_t>((t + 1) * speakerCount));
  }
  return rows;
}

VBxOutput VBxClustering::applyConstraints(
    const VBxOutput& output, const std::vector<std::vector<double>>& trainingEmbeddings,
    const std::optional<SpeakerCountConstraints>& constraints) {
  if (!constraints) return output;
  const int minimum = constraints->minSpeakers;
  const int maximum = constraints->maxSpeakers;
  const int assigned = output.assignedClusterCount();
  const bool assignedOutside = assigned < minimum || assigned > maximum;
  // The active count is consulted only when the assigned count is within the bounds, so either
  // count can trigger a re-clustering.
  const int judged = assignedOutside ? assigned : output.activeClusterCount();
  if (judged >= minimum && judged <= maximum) return output;

  // The target is the bound that was crossed: a count of 6 with bounds 2 to 4 gives 4, and a count
  // of 1 gives 2.
  const int target = judged < minimum ? minimum : maximum;
  constraintLogger().info("Speaker count " + std::to_string(judged) + " outside bounds [" +
                          std::to_string(minimum) + ", " + std::to_string(maximum) +
                          "]; re-clustering to " + std::to_string(target));

  KMeansClustering::Result kept;
  // Trying several seeds makes sense only with fewer clusters than embeddings; otherwise k-means
  // returns each embedding as its own cluster, whatever the seed.
  if (static_cast<size_t>(target) < trainingEmbeddings.size()) {
    // k-means builds its centroids from unit-length embeddings, so inertia has to be measured
    // against the same normalised values.
    const std::vector<std::vector<double>> normalized =
        KMeansClustering::normalizeEmbeddings(trainingEmbeddings);
    double bestInertia = std::numeric_limits<double>::max();
    bool anyKept = false;
    for (std::uint64_t seed = 0; seed < kConstraintSeeds; ++seed) {
      KMeansClustering::Result run = KMeansClustering::clusterWithCentroids(
          trainingEmbeddings, target, kConstraintIterations, seed);
      double inertia = 0;
      for (size_t i = 0; i < run.clusters.size() && i < normalized.size(); ++i) {
        const int label = run.clusters[i];
        // A label without a centroid has no distance to add; k-means returns no centroids when the
        // first embedding is empty.
        if (label < 0 || static_cast<size_t>(label) >= run.centroids.size()) continue;
        inertia += KMeansClustering::squaredDistance(normalized[i],
                                                     run.centroids[static_cast<size_t>(label)]);
      }
      // The strict comparison keeps the earliest seed on ties, which makes the choice repeatable.
      // A NaN inertia never wins.
      if (inertia < bestInertia) {
        bestInertia = inertia;
        kept = std::move(run);
        anyKept = true;
      }
    }
    // No run had a usable inertia, for example because the embeddings contain NaN, so the result
    // of seed 0 is taken to have labels at all.
    if (!anyKept) {
      kept = KMeansClustering::clusterWithCentroids(trainingEmbeddings, target,
                                                    kConstraintIterations, 0);
    }
  } else {
    kept = KMeansClustering::clusterWithCentroids(trainingEmbeddings, target,
                                                  kConstraintIterations, 0);
  }

  // gamma, pi and the ELBO values are carried over unchanged: they still describe the VBx mixture
  // columns, not the k-means clusters stored below.
  VBxOutput adjusted = output;
  adjusted.hardClusters = {std::move(kept.clusters)};
  adjusted.centroids = std::move(kept.centroids);
  adjusted.numClusters = target;
  adjusted.wasAdjusted = true;
  // Keeps the count that broke the bounds, which may be the assigned or the active one.
  adjusted.originalClusterCount = judged;
  return adjusted;
}

}  // namespace sonarelle
