// The streaming model variant catalogue: every property of the eleven variants, exact lookups,
// and the unloaded engines it creates.
#include <gtest/gtest.h>

#include <atomic>

#include "ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.h"
#include "ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.h"
#include "ASR/Parakeet/Streaming/StreamingModelVariant.h"
#include "ASR/Parakeet/Unified/StreamingUnifiedAsrManager.h"
#include "ASR/Parakeet/Unified/UnifiedAsrManager.h"
#include "ModelRuntimeTestSupport/ScopedModelLoadHook.h"

namespace {

using sonarelle::NemotronChunkSize;
using sonarelle::Repo;
using sonarelle::StreamingChunkSize;
using sonarelle::StreamingModelVariant;
using Family = sonarelle::StreamingModelVariant::EngineFamily;

// Concrete manager class the factory is expected to return. It is kept apart from the family
// because the unified family yields two classes: a streaming one for four variants and the offline
// one for the 15 s variant.
enum class Engine { eou, nemotron, unified, offline };

// Expected properties of one variant. At most one of the three optionals is set, and the offline
// row sets none; the test checks that a property is absent where it should be and that its value
// matches where it is present.
struct Row {
  StreamingModelVariant variant;
  std::string rawValue;
  std::string displayName;
  Repo repo;
  Family family;
  std::optional<StreamingChunkSize> eou;
  std::optional<NemotronChunkSize> nemotron;
  std::optional<std::pair<int, int>> unified;  // chunk, right frames
  Engine engine;
};

// A function-local static is built on first use and lives until the program ends, so references
// into it stay valid. The rows must stand in the order of allCases(), because the test pairs the
// two lists by index.
const std::vector<Row>& rows() {
  static const std::vector<Row> table{
      {StreamingModelVariant::parakeetEou160ms, "parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Repo::parakeetEou160,
       Family::parakeetEou, StreamingChunkSize::ms160, std::nullopt, std::nullopt, Engine::eou},
      {StreamingModelVariant::parakeetEou320ms, "parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Repo::parakeetEou320,
       Family::parakeetEou, StreamingChunkSize::ms320, std::nullopt, std::nullopt, Engine::eou},
      {StreamingModelVariant::parakeetEou1280ms, "parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", Repo::parakeetEou1280,
       Family::parakeetEou, StreamingChunkSize::ms1280, std::nullopt, std::nullopt, Engine::eou},
      {StreamingModelVariant::nemotron2240ms, "nemotron-2240ms", "Nemotron 0.6B (2240ms)", Repo::nemotronStreaming2240,
       Family::nemotron, std::nullopt, NemotronChunkSize::ms2240, std::nullopt, Engine::nemotron},
      {StreamingModelVariant::nemotron1120ms, "nemotron-1120ms", "Nemotron 0.6B (1120ms)", Repo::nemotronStreaming1120,
       Family::nemotron, std::nullopt, NemotronChunkSize::ms1120, std::nullopt, Engine::nemotron},
      {StreamingModelVariant::nemotron560ms, "nemotron-560ms", "Nemotron 0.6B (560ms)", Repo::nemotronStreaming560,
       Family::nemotron, std::nullopt, NemotronChunkSize::ms560, std::nullopt, Engine::nemotron},
      {StreamingModelVariant::parakeetUnified2080ms, "parakeet-unified-2080ms", "Parakeet Unified 0.6B (2080ms)",
       Repo::parakeetUnified, Family::parakeetUnified, std::nullopt, std::nullopt, std::pair{13, 13}, Engine::unified},
      {StreamingModelVariant::parakeetUnified1120ms, "parakeet-unified-1120ms", "Parakeet Unified 0.6B (1120ms)",
       Repo::parakeetUnified, Family::parakeetUnified, std::nullopt, std::nullopt, std::pair{7, 7}, Engine::unified},
      {StreamingModelVariant::parakeetUnified320ms, "parakeet-unified-320ms", "Parakeet Unified 0.6B (320ms)",
       Repo::parakeetUnified, Family::parakeetUnified, std::nullopt, std::nullopt, std::pair{2, 2}, Engine::unified},
      {StreamingModelVariant::parakeetUnified640ms, "parakeet-unified-640ms", "Parakeet Unified 0.6B (640ms)",
       Repo::parakeetUnified, Family::parakeetUnified, std::nullopt, std::nullopt, std::pair{7, 1}, Engine::unified},
      {StreamingModelVariant::parakeetUnifiedOffline15s, "parakeet-unified-offline-15s",
       "Parakeet Unified 0.6B (offline 15s batch)", Repo::parakeetUnified, Family::parakeetUnified, std::nullopt,
       std::nullopt, std::nullopt, Engine::offline},
  };
  return table;
}

// Varies only the chunk and right frames. At 1280 samples a frame and 16000 samples a second a
// frame lasts 80 ms, so 13 and 13 make 26 * 80 = 2080 ms and 7 and 1 make 640 ms, the figures in
// the variant names.
sonarelle::UnifiedConfig englishConfig(int chunk, int right) {
  return sonarelle::UnifiedConfig(70, chunk, right, 16000, 1280, 128, 2, 640, 1024, 10, true,
                                  sonarelle::UnifiedModelFamily::parakeetEnglish());
}

TEST(StreamingModelVariantTests, EveryVariantAndItsEngine) {
  std::atomic<int> loads = 0;
  // Counts loads and hands the model back unchanged, so the hook observes without altering what a
  // load returns.
  platform::ScopedModelLoadHook hook([&](std::shared_ptr<platform::MLModel> model, const std::filesystem::path&) {
    ++loads;
    return model;
  });
  // Stops here on a mismatch, since the loop indexes both lists up to rows().size().
  ASSERT_EQ(StreamingModelVariant::allCases().size(), rows().size());
  for (std::size_t i = 0; i < rows().size(); ++i) {
    const Row& row = rows()[i];
    SCOPED_TRACE(row.rawValue);
    const StreamingModelVariant variant = StreamingModelVariant::allCases()[i];
    EXPECT_EQ(variant, row.variant);
    EXPECT_EQ(variant.rawValue(), row.rawValue);
    EXPECT_EQ(StreamingModelVariant::fromRawValue(row.rawValue), row.variant);
    EXPECT_EQ(variant.displayName(), row.displayName);
    EXPECT_EQ(variant.repo(), row.repo);
    EXPECT_EQ(variant.engineFamily(), row.family);
    // Presence is compared for every row, so a variant of another family that reports a chunk size
    // fails too.
    EXPECT_EQ(variant.eouChunkSize().has_value(), row.eou.has_value());
    if (row.eou) {
      EXPECT_EQ(*variant.eouChunkSize(), *row.eou);
    }
    EXPECT_EQ(variant.nemotronChunkSize().has_value(), row.nemotron.has_value());
    if (row.nemotron) {
      EXPECT_EQ(*variant.nemotronChunkSize(), *row.nemotron);
    }
    EXPECT_EQ(variant.unifiedConfig().has_value(), row.unified.has_value());
    if (row.unified) {
      EXPECT_EQ(*variant.unifiedConfig(), englishConfig(row.unified->first, row.unified->second));
    }

    auto given = std::make_shared<platform::MLModelConfiguration>();
    given->computeUnits = platform::MLComputeUnits::cpuAndGPU;
    given->maximumThreads = 3;
    // Each variant is created twice: without a configuration, where the engine must show the
    // values of a default-constructed one, and with an explicit one, whose values must reach the
    // engine.
    for (const auto& configuration : {std::shared_ptr<platform::MLModelConfiguration>(), given}) {
      const auto engine = variant.createManager(configuration);
      ASSERT_NE(engine, nullptr);
      const platform::MLModelConfiguration expected = configuration ? *configuration : platform::MLModelConfiguration();
      switch (row.engine) {
        case Engine::eou: {
          // The cast gives null for an unrelated class, and the ASSERT then ends the test before
          // the pointer is used.
          const auto* eou = dynamic_cast<sonarelle::StreamingEouAsrManager*>(engine.get());
          ASSERT_NE(eou, nullptr);
          EXPECT_EQ(eou->configuration().computeUnits, expected.computeUnits);
          EXPECT_EQ(eou->configuration().maximumThreads, expected.maximumThreads);
          break;
        }
        case Engine::nemotron: {
          const auto* nemotron = dynamic_cast<sonarelle::StreamingNemotronAsrManager*>(engine.get());
          ASSERT_NE(nemotron, nullptr);
          EXPECT_EQ(nemotron->mlConfiguration().computeUnits, expected.computeUnits);
          EXPECT_EQ(nemotron->mlConfiguration().maximumThreads, expected.maximumThreads);
          break;
        }
        case Engine::unified: {
          auto* unified = dynamic_cast<sonarelle::StreamingUnifiedAsrManager*>(engine.get());
          ASSERT_NE(unified, nullptr);
          EXPECT_EQ(unified->config(), *variant.unifiedConfig());
          EXPECT_EQ(unified->encoderPrecision(), sonarelle::UnifiedEncoderPrecision::int8);
          // Compares shared pointers, so the engine must hold the caller's very object and not an
          // equal copy. Without one it has to supply its own, as the next check dereferences the
          // result.
          if (configuration) {
            EXPECT_EQ(unified->mlConfiguration(), configuration);
          }
          EXPECT_EQ(unified->mlConfiguration()->computeUnits, expected.computeUnits);
          // Nothing has been loaded, so processing must throw.
          EXPECT_THROW(unified->processBufferedAudio(), sonarelle::ASRError);
          break;
        }
        case Engine::offline: {
          auto* offline = dynamic_cast<sonarelle::UnifiedAsrManager*>(engine.get());
          ASSERT_NE(offline, nullptr);
          // unifiedConfig() is empty for this variant, so the config its engine uses is spelled
          // out here: 13 and 13.
          EXPECT_EQ(offline->config(), englishConfig(13, 13));
          EXPECT_EQ(offline->encoderPrecision(), sonarelle::UnifiedEncoderPrecision::int8);
          if (configuration) {
            EXPECT_EQ(offline->mlConfiguration(), configuration);
          }
          EXPECT_THROW(offline->finish(), sonarelle::ASRError);
          break;
        }
      }
      // The 320 ms end-of-utterance engine names its 630 ms window; a Nemotron engine names the
      // chunk of its metadata, which only loading reads.
      if (row.engine != Engine::nemotron) {
        // An empty optional never equals a chunk size, so unified and offline rows fall through to
        // their own display name; only the 320 ms end-of-utterance row takes the other one.
        EXPECT_EQ(engine->displayName(), row.eou == StreamingChunkSize::ms320 ? "Parakeet EOU 120M (630ms)" : row.displayName);
      }
      // The first engine is still alive, so its address cannot be reused and different pointers
      // prove that a second call builds a new engine.
      EXPECT_NE(variant.createManager(configuration), engine);
    }
  }
  // Covers both configurations of all the variants: creating an engine must not load a model.
  EXPECT_EQ(loads, 0);
}

TEST(StreamingModelVariantTests, IdentifiersMatchExactly) {
  // Lookup must not fold case, trim spaces or accept a prefix. "parakeet-unified" is a valid
  // family identifier but not a variant's, so the two lookups must stay separate.
  for (const char* text : {"Parakeet-EOU-160ms", " parakeet-eou-160ms", "parakeet-eou-160ms ", "parakeet-unified", ""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(StreamingModelVariant::fromRawValue(text), std::nullopt);
  }
  const std::vector<std::pair<std::string, Family>> families{
      {"parakeet-eou", Family::parakeetEou}, {"nemotron", Family::nemotron}, {"parakeet-unified", Family::parakeetUnified}};
  // Order counts here as well, since both lists are read by the same index.
  ASSERT_EQ(Family::allCases().size(), families.size());
  for (std::size_t i = 0; i < families.size(); ++i) {
    EXPECT_EQ(Family::allCases()[i].rawValue(), families[i].first);
    EXPECT_EQ(Family::fromRawValue(families[i].first), families[i].second);
  }
  EXPECT_EQ(Family::fromRawValue("Nemotron"), std::nullopt);
}

}  // namespace
