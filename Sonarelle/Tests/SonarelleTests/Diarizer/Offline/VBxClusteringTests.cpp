/*
 * Runs the clustering under test beside a slow double-precision rendering of the same iteration
 * and compares evidence bounds, mixture weights, responsibilities and hard labels. The reference
 * starts from integer labels, softens them into responsibilities, then alternates between speaker
 * statistics and new responsibilities until the bound settles or the iteration limit is reached.
 * The remaining tests use inputs small enough to predict by hand: separated pairs, one frame, zero
 * iterations, a psi of the wrong length and empty features. Log text is read through a capture
 * that belongs to each test's fixture object.
 */
#include "Diarizer/Offline/Clustering/VBxClustering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "LogRecords.h"
#include "Logging/LogCapture.h"

namespace {

using platform::LogCapture;
using platform::OSLogType;
using sonarelle::OfflineDiarizerConfig;
using sonarelle::VBxClustering;
using sonarelle::VBxOutput;
using sonarelle::testing::wasLogged;
using Matrix = std::vector<std::vector<double>>;
using Labels = std::vector<int>;

struct Reference {
  Matrix gamma;
  std::vector<double> pi;
  std::vector<double> elbos;
};

// VBx written out with plain loops, step by step, in double precision.
Reference referenceVBx(const Matrix& x, const Labels& labels, const std::vector<double>& psi,
                       double Fa, double Fb, int maxIterations, double epsilon) {
  const size_t T = x.size();
  const size_t D = x[0].size();
  // K counts distinct labels, not the highest label plus one. Labels {0, 2} give K = 2, so the
  // clamp below moves label 2 to column 1.
  const size_t K = std::set<int>(labels.begin(), labels.end()).size();
  Matrix gamma(T, std::vector<double>(K, 0.0));
  for (size_t t = 0; t < T; ++t) {
    gamma[t][std::clamp<size_t>(static_cast<size_t>(labels[t]), 0, K - 1)] = 1.0;
    // softmax(7 · row), then the row normalised (a no-op here, up to rounding).
    double largest = -INFINITY;
    for (size_t k = 0; k < K; ++k) largest = std::max(largest, 7.0 * gamma[t][k]);
    double sum = 0;
    // The labelled column ends up at e^7 / (e^7 + K − 1), about 0.9982 for K = 3, so a wrong
    // starting label keeps a little mass elsewhere and can still be corrected.
    for (size_t k = 0; k < K; ++k) sum += gamma[t][k] = std::exp(7.0 * gamma[t][k] - largest);
    for (size_t k = 0; k < K; ++k) gamma[t][k] /= sum;
    sum = 0;
    for (size_t k = 0; k < K; ++k) sum += gamma[t][k];
    for (size_t k = 0; k < K; ++k) gamma[t][k] /= sum;
  }
  std::vector<double> pi(K, 1.0 / static_cast<double>(K));
  std::vector<double> phi(D);
  for (size_t d = 0; d < D; ++d) phi[d] = std::max(psi[d], 1e-12);
  Matrix rho(T, std::vector<double>(D));
  std::vector<double> G(T);
  for (size_t t = 0; t < T; ++t) {
    double squares = 0;
    for (size_t d = 0; d < D; ++d) {
      rho[t][d] = x[t][d] * std::sqrt(phi[d]);
      squares += x[t][d] * x[t][d];
    }
    // The same for every speaker of a frame, so it cancels out of gamma, but it does count in the
    // log likelihood and therefore in the bound.
    G[t] = -0.5 * (squares + static_cast<double>(D) * std::log(2 * M_PI));
  }

  std::vector<double> elbos;
  for (int iteration = 0; iteration < maxIterations; ++iteration) {
    Matrix invL(K, std::vector<double>(D));
    Matrix alpha(K, std::vector<double>(D));
    std::vector<double> c(K, 0.0);
    for (size_t k = 0; k < K; ++k) {
      double N = 0;
      for (size_t t = 0; t < T; ++t) N += gamma[t][k];
      for (size_t d = 0; d < D; ++d) {
        // With Fa = 0.07 and Fb = 0.8 the ratio is 0.0875, so a speaker holding N = 2 frames at
        // phi = 1 gets L = 1.175 and an inverse of about 0.851.
        const double L = 1 + Fa / Fb * N * phi[d];
        invL[k][d] = L <= 1e-12 ? 1e12 : 1 / L;
        double gammaRho = 0;
        for (size_t t = 0; t < T; ++t) gammaRho += gamma[t][k] * rho[t][d];
        alpha[k][d] = Fa / Fb * invL[k][d] * gammaRho;
        // Summed over all dimensions before any frame is scored, because c is the part of a
        // speaker's score that does not depend on the frame.
        c[k] += (invL[k][d] + alpha[k][d] * alpha[k][d]) * phi[d];
      }
    }
    double logLikelihood = 0;
    for (size_t t = 0; t < T; ++t) {
      std::vector<double> a(K);
      for (size_t k = 0; k < K; ++k) {
        double dot = 0;
        for (size_t d = 0; d < D; ++d) dot += rho[t][d] * alpha[k][d];
        // The floor of 1e-8 keeps the logarithm finite when a speaker's weight has shrunk to zero.
        a[k] = Fa * (dot - 0.5 * c[k] + G[t]) + std::log(std::max(pi[k], 1e-8));
      }
      // Subtracting the largest score before exponentiating keeps the sum from overflowing or
      // vanishing; adding m back to log(s) gives the exact frame likelihood.
      const double m = *std::max_element(a.begin(), a.end());
      double s = 0;
      for (size_t k = 0; k < K; ++k) s += std::exp(a[k] - m);
      for (size_t k = 0; k < K; ++k) gamma[t][k] = std::exp(a[k] - m) / s;
      logLikelihood += m + std::log(s);
    }
    double total = 0;
    for (size_t k = 0; k < K; ++k) {
      // The weights come from the gamma just computed, so they first influence the scores of the
      // next iteration.
      pi[k] = 0;
      for (size_t t = 0; t < T; ++t) pi[k] += gamma[t][k];
      total += pi[k];
    }
    for (double& weight : pi) weight /= total;
    double bound = 0;
    for (size_t k = 0; k < K; ++k) {
      for (size_t d = 0; d < D; ++d) {
        bound += std::log(invL[k][d]) - invL[k][d] - alpha[k][d] * alpha[k][d];
      }
    }
    elbos.push_back(logLikelihood + Fb / 2 * (bound + static_cast<double>(D * K)));
    // The bound is stored before this check, so the converging iteration counts in the length of
    // elbos. The comparison is strict: with epsilon 0 the loop runs to its limit.
    if (iteration > 0 && std::abs(elbos.back() - elbos[elbos.size() - 2]) < epsilon) break;
  }
  return {gamma, pi, elbos};
}

// The tolerance scales with the expected value, so tiny responsibilities are held to the same ten
// digits as large ones. The 1e-300 term covers an expected value of zero, and a NaN fails the
// comparison.
void expectRelativelyNear(double actual, double expected) {
  EXPECT_LE(std::abs(actual - expected), 1e-10 * std::abs(expected) + 1e-300)
      << actual << " vs " << expected;
}

OfflineDiarizerConfig configWith(int maxIterations, double tolerance) {
  OfflineDiarizerConfig config = OfflineDiarizerConfig::default_();
  config.vbx.maxIterations = maxIterations;
  config.vbx.convergenceTolerance = tolerance;
  return config;
}

class VBxClusteringTests : public ::testing::Test {
 protected:
  void SetUp() override { sonarelle::AppLogger::setMirrorsToConsole(false); }
  void TearDown() override { sonarelle::AppLogger::setMirrorsToConsole(true); }

  LogCapture capture_;
};

TEST_F(VBxClusteringTests, MatchesThePlainLoopsOnTwoGaussianGroups) {
  const size_t T = 48;
  const size_t D = 16;
  // The fixed seed repeats the data from run to run. All draws share this generator, so adding or
  // reordering one changes every value after it.
  std::mt19937_64 generator(17);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> variance(0.3, 3.0);
  std::vector<double> psi(D);
  for (double& value : psi) value = variance(generator);
  std::vector<double> meanA(D), meanB(D);
  for (size_t d = 0; d < D; ++d) {
    meanA[d] = 2 * normal(generator);
    meanB[d] = 2 * normal(generator);
  }
  Matrix features(T, std::vector<double>(D));
  Labels labels(T);
  for (size_t t = 0; t < T; ++t) {
    // Even frames belong to group A. The labels below are flipped at frames 11, 22, 33 and 44, and
    // the seven multiples of 7 from 0 to 42 start in cluster 2.
    const bool inA = t % 2 == 0;
    for (size_t d = 0; d < D; ++d) features[t][d] = (inA ? meanA : meanB)[d] + normal(generator);
    // A warm start with a few wrong labels and a third, spurious cluster.
    labels[t] = t % 7 == 0 ? 2 : (inA ? 0 : 1) ^ (t % 11 == 0);
  }

  struct Case {
    int maxIterations;
    double tolerance;
  };
  // The three cases allow a stop by tolerance, rule one out with tolerance 0 so that all 20
  // iterations run, and cap the run at 3.
  for (const Case c : {Case{20, 1e-4}, Case{20, 0.0}, Case{3, 1e-4}}) {
    SCOPED_TRACE(::testing::Message() << c.maxIterations << " iterations, " << c.tolerance);
    const VBxClustering vbx(configWith(c.maxIterations, c.tolerance), psi);
    const VBxOutput output = vbx.refine(features, labels);
    // configWith leaves Fa and Fb at the configuration's defaults, so 0.07 and 0.8 here have to
    // match them.
    const Reference expected =
        referenceVBx(features, labels, psi, 0.07, 0.8, c.maxIterations, c.tolerance);

    ASSERT_EQ(output.elbos.size(), expected.elbos.size());
    EXPECT_GT(output.elbos.size(), 1u);
    for (size_t i = 0; i < expected.elbos.size(); ++i) {
      expectRelativelyNear(output.elbos[i], expected.elbos[i]);
    }
    // The spurious third cluster keeps its column and weight, however small, since K is fixed by
    // the warm start.
    ASSERT_EQ(output.pi.size(), 3u);
    for (size_t k = 0; k < 3; ++k) expectRelativelyNear(output.pi[k], expected.pi[k]);
    ASSERT_EQ(output.gamma.size(), T);
    Labels hard;
    for (size_t t = 0; t < T; ++t) {
      ASSERT_EQ(output.gamma[t].size(), 3u);
      for (size_t k = 0; k < 3; ++k) expectRelativelyNear(output.gamma[t][k], expected.gamma[t][k]);
      // max_element returns the first maximum, so a tie goes to the lower cluster index.
      hard.push_back(static_cast<int>(
          std::max_element(expected.gamma[t].begin(), expected.gamma[t].end()) -
          expected.gamma[t].begin()));
    }
    EXPECT_EQ(output.hardClusters, std::vector<Labels>{hard});
    EXPECT_EQ(output.numClusters, 3);
    EXPECT_TRUE(output.centroids.empty());
    EXPECT_FALSE(output.wasAdjusted);
    EXPECT_FALSE(output.originalClusterCount);
  }
}

TEST_F(VBxClusteringTests, SeparatedIdenticalGroupsKeepTheirLabelsAndWeights) {
  const Matrix features = {{3, 0, 1}, {3, 0, 1}, {-3, 1, 0}, {-3, 1, 0}};
  const VBxOutput output =
      VBxClustering(configWith(20, 1e-4), {1, 1, 1}).refine(features, {0, 0, 1, 1});
  EXPECT_EQ(output.hardClusters, std::vector<Labels>{(Labels{0, 0, 1, 1})});
  EXPECT_NEAR(output.pi[0], 0.5, 1e-6);
  EXPECT_NEAR(output.pi[1], 0.5, 1e-6);
  EXPECT_TRUE(wasLogged(capture_, "OfflineVBx", OSLogType::debug,
                        "VBx warm start clusters: 2 histogram: [0: 2, 1: 2]"));
  // A label above K − 1 is clamped to it.
  const VBxOutput clamped =
      VBxClustering(configWith(20, 1e-4), {1, 1, 1}).refine(features, {0, 0, 5, 5});
  // Exact equality is fair here: label 5 becomes 1 before any arithmetic, so both runs compute on
  // identical numbers.
  EXPECT_EQ(clamped.gamma, output.gamma);
}

TEST_F(VBxClusteringTests, OneFrameAndOneSpeaker) {
  const VBxOutput output = VBxClustering(configWith(20, 1e-4), {1, 1}).refine({{0.5, -1}}, {0});
  EXPECT_EQ(output.gamma, Matrix{{1.0}});
  EXPECT_EQ(output.pi, std::vector<double>{1.0});
  // With one speaker gamma stays at 1, so the second iteration repeats the first bound exactly and
  // the zero difference ends the loop.
  ASSERT_EQ(output.elbos.size(), 2u);
  EXPECT_EQ(output.elbos[0], output.elbos[1]);
  EXPECT_TRUE(wasLogged(capture_, "OfflineVBx", OSLogType::debug,
                        "VBx mixture weights \u2013 min: 1.0, max: 1.0, count: 1"));

  const VBxOutput allZero = VBxClustering(configWith(20, 1e-4), {1, 1})
                                .refine({{1, 0}, {0, 1}, {-1, 0}}, {0, 0, 0});
  EXPECT_EQ(allZero.numClusters, 1);
  EXPECT_EQ(allZero.hardClusters, std::vector<Labels>{(Labels{0, 0, 0})});
}

TEST_F(VBxClusteringTests, NoIterationsReturnTheSmoothedWarmStart) {
  const VBxOutput output =
      VBxClustering(configWith(0, 1e-4), {1, 1}).refine({{1, 0}, {0, 1}}, {0, 2});
  // Two distinct labels give K = 2, so the labelled entry is e^7 / (e^7 + 1), about 0.99909. The
  // weights checked below are still the uniform starting values.
  const double labelled = std::exp(7.0) / (std::exp(7.0) + 1);
  EXPECT_TRUE(output.elbos.empty());
  EXPECT_NEAR(output.gamma[0][0], labelled, 1e-15);
  EXPECT_NEAR(output.gamma[0][1], 1 - labelled, 1e-15);
  EXPECT_NEAR(output.gamma[1][1], labelled, 1e-15);
  EXPECT_EQ(output.pi, (std::vector<double>{0.5, 0.5}));
}

TEST_F(VBxClusteringTests, APsiOfTheWrongLengthFallsBackToOnes) {
  Matrix features(6, std::vector<double>(128));
  for (size_t t = 0; t < 6; ++t) {
    for (size_t d = 0; d < 128; ++d) features[t][d] = std::sin(static_cast<double>(t * 128 + d));
  }
  const Labels labels = {0, 1, 0, 1, 0, 1};
  // The 127 values are 2.0 rather than 1.0, so a run that used them in part would differ from the
  // run on ones.
  const VBxOutput fallback =
      VBxClustering(configWith(20, 1e-4), std::vector<double>(127, 2.0)).refine(features, labels);
  EXPECT_TRUE(wasLogged(capture_, "OfflineVBx", OSLogType::error,
                        "PLDA psi dimension (127) mismatches rho dimension (128); falling back "
                        "to identity"));
  const VBxOutput ones =
      VBxClustering(configWith(20, 1e-4), std::vector<double>(128, 1.0)).refine(features, labels);
  EXPECT_EQ(fallback.gamma, ones.gamma);
  EXPECT_EQ(fallback.elbos, ones.elbos);
}

TEST_F(VBxClusteringTests, EmptyInputsGiveTheEmptyOutput) {
  const VBxClustering vbx(configWith(20, 1e-4), {});
  const VBxOutput none = vbx.refine({}, {});
  EXPECT_TRUE(none.gamma.empty() && none.pi.empty() && none.hardClusters.empty());
  EXPECT_EQ(none.numClusters, 0);
  // Two frames without dimensions take a different path from no frames at all: the output is empty
  // as well, but an error is logged.
  const VBxOutput empty = vbx.refine({{}, {}}, {0, 1});
  EXPECT_TRUE(empty.gamma.empty());
  EXPECT_TRUE(wasLogged(capture_, "OfflineVBx", OSLogType::error,
                        "VBx received empty feature vectors"));
}

}  // namespace
