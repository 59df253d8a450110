/*
 * Checks the facts and rules that tie each TDT model version to its files, sizes, operating system
 * and compute units. The larger tests walk a table of rows, pass each version to its own accessors
 * or to static functions of AsrModels, and name the current row in a trace. Refusals are expected
 * as AsrModelsError, with the kind or the wording compared. The operating system version and the
 * environment are shared by the whole process, so tests replace them through scoped objects whose
 * lifetime sets how long the change lasts.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.h"
#include "ASR/Parakeet/SlidingWindow/TDT/AsrModels.h"
#include "ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.h"
#include "ScopedEnvironment.h"
#include "ScopedOperatingSystemVersion.h"

namespace {

using platform::MLComputeUnits;
using sonarelle::AsrModels;
using sonarelle::AsrModelsError;
using sonarelle::AsrModelVersion;
using sonarelle::ParakeetEncoderPrecision;
using sonarelle::Repo;

using platform::testing::ScopedOperatingSystemVersion;

// Compares every accessor of a version with a literal row, so a change to any of these facts has
// to be made in both places.
TEST(AsrModelVersionTests, EachVersionFixesItsModelsFacts) {
  struct Row {
    AsrModelVersion version;
    Repo repo;
    int blankId;
    int decoderLayers;
    int encoderWidth;
    // True only for the 110m version, which accordingly has no encoder file of its own and no
    // split frontend.
    bool fused;
    bool v3Family;
    // None means that the version has no separate encoder file, which is different from an empty
    // name.
    std::optional<std::string> encoder;  // at int8
    std::string decoder;
    std::string joint;
    std::string vocabulary;
  };
  // Rows stand in the order of allCases, because the loop pairs them by index. A new version needs
  // its row at the same position.
  const Row rows[] = {
      {AsrModelVersion::v2, Repo::parakeetV2, 1024, 2, 1024, false, false, "Encoder.mlmodelc",
       "Decoder.mlmodelc", "JointDecision.mlmodelc", "parakeet_vocab.json"},
      {AsrModelVersion::v3, Repo::parakeetV3, 8192, 2, 1024, false, true, "Encoder.mlmodelc",
       "Decoder.mlmodelc", "JointDecisionv3.mlmodelc", "parakeet_vocab.json"},
      {AsrModelVersion::redux, Repo::parakeetRedux, 8192, 2, 1024, false, true, "Encoder.mlmodelc",
       "Decoder.mlmodelc", "JointDecisionv3.mlmodelc", "parakeet_vocab.json"},
      {AsrModelVersion::ultra, Repo::parakeetUltra, 8192, 2, 1024, false, true, "Encoder.mlmodelc",
       "Decoder.mlmodelc", "JointDecisionv3.mlmodelc", "parakeet_vocab.json"},
      {AsrModelVersion::tamsic2, Repo::tamsic2, 8192, 2, 1024, false, true, "Encoder.mlmodelc",
       "Decoder.mlmodelc", "JointDecisionv3.mlmodelc", "parakeet_vocab.json"},
      {AsrModelVersion::tamsic25, Repo::tamsic25, 8192, 2, 1024, false, true, "Encoder.mlmodelc",
       "Decoder.mlmodelc", "JointDecisionv3.mlmodelc", "parakeet_vocab.json"},
      {AsrModelVersion::velm3, Repo::velm3, 8192, 2, 1024, false, true, "Encoder.mlmodelc",
       "Decoder.mlmodelc", "JointDecisionv3.mlmodelc", "parakeet_vocab.json"},
      {AsrModelVersion::velm3Clean, Repo::velm3Clean, 8192, 2, 1024, false, true,
       "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc", "parakeet_vocab.json"},
      {AsrModelVersion::tdtCtc110m, Repo::parakeetTdtCtc110m, 1024, 1, 512, true, false,
       std::nullopt, "Decoder.mlmodelc", "JointDecision.mlmodelc", "parakeet_vocab.json"},
      {AsrModelVersion::tdtJa, Repo::parakeetJa, 3072, 2, 1024, false, false, "Encoder.mlmodelc",
       "Decoderv2.mlmodelc", "Jointerv2.mlmodelc", "vocab.json"},
  };
  // Stops the test on a mismatch, since the loop below uses one index for both lists and could
  // otherwise run past the end of allCases.
  ASSERT_EQ(std::size(rows), AsrModelVersion::allCases().size());
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.repo.folderName());
    EXPECT_EQ(AsrModelVersion::allCases()[i], row.version);  // declaration order
    EXPECT_EQ(row.version.repo(), row.repo);
    EXPECT_EQ(row.version.blankId(), row.blankId);
    EXPECT_EQ(row.version.decoderLayers(), row.decoderLayers);
    EXPECT_EQ(row.version.encoderHiddenSize(), row.encoderWidth);
    EXPECT_EQ(row.version.hasFusedEncoder(), row.fused);
    EXPECT_EQ(row.version.isV3Family(), row.v3Family);
    const auto encoder = row.version.encoderFileName(ParakeetEncoderPrecision::int8);
    // Rebuilt as an optional std::string so both sides have one type, and a missing name stays
    // none.
    EXPECT_EQ(encoder ? std::optional<std::string>(*encoder) : std::nullopt, row.encoder);
    EXPECT_EQ(row.version.decoderFileName(), row.decoder);
    EXPECT_EQ(row.version.jointFileName(), row.joint);
    EXPECT_EQ(row.version.vocabularyFileName(), row.vocabulary);
    // Only the version is set, which is enough because the answer depends on it: the fused version
    // gives false, the others true.
    AsrModels models{.version = row.version};
    EXPECT_EQ(models.usesSplitFrontend(), !row.fused);
  }
  // Equality and hashing go by case.
  const auto all = AsrModelVersion::allCases();
  // The set keeps its full size only if equality tells all cases apart. Two versions sharing a
  // hash value would not shrink it.
  const std::unordered_set<AsrModelVersion> versions(all.begin(), all.end());
  EXPECT_EQ(versions.size(), AsrModelVersion::caseCount);
}

// Precision changes the encoder file and the hub variant for v3 alone. Redux at int4 still needs
// Encoder.mlmodelc and has no variant, while v3 at int4 needs EncoderInt4.mlmodelc.
TEST(AsrModelVersionTests, OnlyV3ChoosesItsEncoderAndHubVariantByPrecision) {
  struct Row {
    AsrModelVersion version;
    ParakeetEncoderPrecision precision;
    // Holds the model folders only; the vocabulary file is not among them. The 110m version lists
    // three entries because it has no encoder folder.
    std::set<std::string> required;
    std::optional<std::string> variant;
  };
  const Row rows[] = {
      {AsrModelVersion::v3,
       ParakeetEncoderPrecision::int8,
       {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
        "JointDecisionv3.mlmodelc"},
       "int8"},
      {AsrModelVersion::v3,
       ParakeetEncoderPrecision::int8V2,
       {"Preprocessor.mlmodelc", "Encoder_v2.mlmodelc", "Decoder.mlmodelc",
        "JointDecisionv3.mlmodelc"},
       "int8-v2"},
      {AsrModelVersion::v3,
       ParakeetEncoderPrecision::int4,
       {"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc",
        "JointDecisionv3.mlmodelc"},
       "int4"},
      {AsrModelVersion::redux,
       ParakeetEncoderPrecision::int4,
       {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
        "JointDecisionv3.mlmodelc"},
       std::nullopt},
      {AsrModelVersion::velm3Clean,
       ParakeetEncoderPrecision::int8V2,
       {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
        "JointDecisionv3.mlmodelc"},
       std::nullopt},
      {AsrModelVersion::v2,
       ParakeetEncoderPrecision::int4,
       {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"},
       std::nullopt},
      {AsrModelVersion::tdtCtc110m,
       ParakeetEncoderPrecision::int4,
       {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"},
       std::nullopt},
      {AsrModelVersion::tdtJa,
       ParakeetEncoderPrecision::int8V2,
       {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"},
       std::nullopt},
  };
  for (const Row& row : rows) {
    // The precision is part of the label because v3 appears in three rows.
    SCOPED_TRACE(std::string(row.version.repo().folderName()) + " " +
                 std::string(row.precision.rawValue()));
    // Both sides are sets, so listing order is irrelevant, but one missing or extra name fails the
    // row.
    EXPECT_EQ(AsrModels::getRequiredModels(row.version, row.precision), row.required);
    const auto variant = row.version.hubVariant(row.precision);
    EXPECT_EQ(variant ? std::optional<std::string>(*variant) : std::nullopt, row.variant);
  }
}

// Runs the same check under macOS 14.6 and 15.0. Five versions must be refused on the older system
// and none on the newer.
TEST(AsrModelVersionTests, FiveVersionsNeedMacOS15) {
  // Keyed by the plain case value; the version converts to it when count is called below.
  const std::set<AsrModelVersion::Case> needMacOS15{
      AsrModelVersion::redux, AsrModelVersion::tamsic2, AsrModelVersion::tamsic25,
      AsrModelVersion::velm3, AsrModelVersion::velm3Clean};
  {
    // Lasts until the end of this block, so the older version is gone before 15.0 is put in place
    // further down.
    ScopedOperatingSystemVersion older({14, 6, 0});
    for (AsrModelVersion version : AsrModelVersion::allCases()) {
      SCOPED_TRACE(version.repo().folderName());
      if (!needMacOS15.count(version)) {
        EXPECT_NO_THROW(AsrModels::checkPlatformSupport(version));
        continue;
      }
      try {
        AsrModels::checkPlatformSupport(version);
        // Reached only if the check did not throw. It records a failure without throwing, so the
        // handler below is not entered by it.
        ADD_FAILURE() << "passed on macOS 14.6";
      } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.kind(), AsrModelsError::Kind::loadingFailed);
      }
    }
    // One version has its full message compared, including the replacement it suggests for older
    // systems.
    try {
      AsrModels::checkPlatformSupport(AsrModelVersion::velm3Clean);
      ADD_FAILURE() << "passed on macOS 14.6";
    } catch (const AsrModelsError& error) {
      EXPECT_EQ(error.errorDescription(),
                "Failed to load ASR models: Velm 3.0 Clean requires iOS 18 / macOS 15 (its "
                "compressed encoder uses iOS 18 Core ML ops). Use AsrModelVersion.ultra on iOS 17 "
                "/ macOS 14.");
    }
    // For the other four only the opening of the message is compared, as that is where the model's
    // name stands.
    const std::pair<AsrModelVersion, const char*> names[] = {
        {AsrModelVersion::redux, "Parakeet Redux requires"},
        {AsrModelVersion::tamsic2, "Tamsic-2 requires"},
        {AsrModelVersion::tamsic25, "Tamsic-2.5 requires"},
        {AsrModelVersion::velm3, "Velm 3.0 requires"}};
    for (const auto& [version, start] : names) {
      try {
        // The first loop has already demanded that these versions throw, so this one looks at the
        // wording only.
        AsrModels::checkPlatformSupport(version);
      } catch (const AsrModelsError& error) {
        // Searching backwards from position 0 can match only at the very start. This text comes
        // without the "Failed to load ASR models: " prefix that errorDescription adds.
        EXPECT_EQ(error.message().rfind(start, 0), 0u) << error.message();
      }
    }
  }
  // Exactly 15.0.0 is enough: the lower bound is inclusive.
  ScopedOperatingSystemVersion current({15, 0, 0});
  for (AsrModelVersion version : AsrModelVersion::allCases()) {
    EXPECT_NO_THROW(AsrModels::checkPlatformSupport(version));
  }
}

// Covers how the encoder's units are picked from the general configuration and an optional
// explicit request, with Tamsic-2.5 as the special case.
TEST(AsrModelVersionTests, Tamsic25KeepsItsEncoderOffTheNeuralEngine) {
  const std::string refusal =
      "Failed to load ASR models: Tamsic-2.5 supports the GPU encoder or CPU-only diagnostics; "
      "ANE encoder parity is not validated. Use encoderComputeUnits: .cpuAndGPU.";
  struct Row {
    AsrModelVersion version;
    // Used for the encoder when no request is given, and ignored when there is one: v3 configured
    // as cpuOnly but asked for all gets all.
    MLComputeUnits configuration;
    std::optional<MLComputeUnits> requested;
    std::optional<MLComputeUnits> expected;  // none: refused
  };
  // For Tamsic-2.5 an inherited setting that includes the Neural Engine is quietly changed to
  // cpuAndGPU, while an explicit request for it is refused. cpuOnly is kept in the inherited case.
  // Tamsic-2 keeps all, so the rule does not spread to its sibling.
  const Row rows[] = {
      {AsrModelVersion::tamsic25, MLComputeUnits::cpuAndNeuralEngine, std::nullopt,
       MLComputeUnits::cpuAndGPU},
      {AsrModelVersion::tamsic25, MLComputeUnits::all, std::nullopt, MLComputeUnits::cpuAndGPU},
      {AsrModelVersion::tamsic25, MLComputeUnits::cpuOnly, std::nullopt, MLComputeUnits::cpuOnly},
      {AsrModelVersion::tamsic25, MLComputeUnits::cpuOnly, MLComputeUnits::cpuAndGPU,
       MLComputeUnits::cpuAndGPU},
      {AsrModelVersion::tamsic25, MLComputeUnits::cpuOnly, MLComputeUnits::all, std::nullopt},
      {AsrModelVersion::tamsic25, MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndNeuralEngine,
       std::nullopt},
      {AsrModelVersion::v3, MLComputeUnits::cpuOnly, MLComputeUnits::all, MLComputeUnits::all},
      {AsrModelVersion::v3, MLComputeUnits::cpuAndNeuralEngine, std::nullopt,
       MLComputeUnits::cpuAndNeuralEngine},
      {AsrModelVersion::tamsic2, MLComputeUnits::all, std::nullopt, MLComputeUnits::all},
  };
  for (const Row& row : rows) {
    // Compute units are shown as their numeric values, and a missing request as "none", to keep
    // rows of the same version apart.
    SCOPED_TRACE(std::string(row.version.repo().folderName()) + " configuration " +
                 std::to_string(static_cast<int>(row.configuration)) + " requested " +
                 (row.requested ? std::to_string(static_cast<int>(*row.requested)) : "none"));
    if (row.expected) {
      EXPECT_EQ(
          AsrModels::resolvedEncoderComputeUnits(row.version, row.configuration, row.requested),
          *row.expected);
      continue;
    }
    try {
      // The result is dropped because the call has to throw.
      AsrModels::resolvedEncoderComputeUnits(row.version, row.configuration, row.requested);
      ADD_FAILURE() << "not refused";
    } catch (const AsrModelsError& error) {
      EXPECT_EQ(error.kind(), AsrModelsError::Kind::loadingFailed);
      EXPECT_EQ(error.errorDescription(), refusal);
    }
  }
}

// Compares the default configuration with the optimized one, which looks at the environment and
// passes its argument on as the low-precision setting.
TEST(AsrModelVersionTests, ConfigurationsFollowTheirSettings) {
  const auto standard = AsrModels::defaultConfiguration();
  EXPECT_EQ(standard.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(standard.allowLowPrecisionAccumulationOnGPU);
  EXPECT_TRUE(AsrModels::optimizedPredictionOptions()->outputBackings.empty());

  // The machine running the tests may itself define CI, so the test sets and clears the variable
  // instead of relying on its absence.
  sonarelle::testing::ScopedEnvironment environment;
  environment.set("CI", "");  // present, though empty
  // The presence of the variable counts, not its text, so an empty value already forces cpuOnly.
  auto optimized = AsrModels::optimizedConfiguration(false);
  EXPECT_EQ(optimized.computeUnits, MLComputeUnits::cpuOnly);
  EXPECT_FALSE(optimized.allowLowPrecisionAccumulationOnGPU);
  environment.set("CI", std::nullopt);  // read at each call
  // With the variable gone the Neural Engine is allowed again, and true reaches the low-precision
  // setting just as false did before.
  optimized = AsrModels::optimizedConfiguration(true);
  EXPECT_EQ(optimized.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(optimized.allowLowPrecisionAccumulationOnGPU);
}

}  // namespace
