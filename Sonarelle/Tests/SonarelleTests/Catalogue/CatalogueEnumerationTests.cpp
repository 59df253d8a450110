/*
 * Checks the catalogue's enumeration types against values written out by hand. Text lookups of
 * several types share one table, because readAs turns each typed result into a plain string. The
 * remaining tests cover integer step sizes, capacity buckets, and the encoder file names and
 * equality of the model families.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ASR/Canary/CanaryPrecision.h"
#include "ASR/Parakeet/Unified/UnifiedEncoderPrecision.h"
#include "ASR/Parakeet/Unified/UnifiedModelFamily.h"
#include "Enhancement/Vesqua/VesquaChunk.h"
#include "Enhancement/Vesqua/VesquaVariant.h"
#include "ModelNames/LseendModelNames.h"
#include "ModelNames/ParakeetEncoderPrecision.h"
#include "ModelNames/SortformerModelNames.h"
#include "TTS/Chatterbox/Nano/ChatterboxNanoConstants.h"
#include "TTS/PocketTTS/PocketTtsConstants.h"

namespace sonarelle {
namespace {

// The raw value each text reads as, or "(none)": the lookups match exactly.
template <typename E>
std::string readAs(const std::string& text) {
  // Returns the raw value of the case that was found, not the input text, so a lookup that lands
  // on the wrong case fails too.
  std::optional<E> value = E::fromRawValue(text);
  return value ? std::string(value->rawValue()) : "(none)";
}

TEST(CatalogueEnumerationTests, RawValueConstructorsMatchExactly) {
  struct Row {
    // Each instantiation of readAs has this same signature, which lets rows for different
    // enumeration types sit in one array.
    std::string (*read)(const std::string&);
    const char* text;
    const char* expected;
  };
  // Accepted spellings stand beside near misses: other letter case, an inner space, or a capital
  // in place of the hyphen, as in "aneState" and "int8V2".
  const Row rows[] = {
      {readAs<ChatterboxNanoOutputCapacity>, "extended", "extended"},
      {readAs<ChatterboxNanoOutputCapacity>, "Extended", "(none)"},
      {readAs<ChatterboxNanoOutputCapacity>, "", "(none)"},
      {readAs<ChatterboxNanoOutputCapacity>, "large", "(none)"},
      {readAs<PocketTtsModelPlacement>, "ane-state", "ane-state"},
      {readAs<PocketTtsModelPlacement>, "aneState", "(none)"},
      {readAs<PocketTtsModelPlacement>, "gpu", "gpu"},
      {readAs<CanaryPrecision>, "int8", "int8"},
      {readAs<CanaryPrecision>, "INT8", "(none)"},
      {readAs<UnifiedEncoderPrecision>, "fp16", "fp16"},
      {readAs<UnifiedEncoderPrecision>, "FP16", "(none)"},
      {readAs<ParakeetEncoderPrecision>, "int8-v2", "int8-v2"},
      {readAs<ParakeetEncoderPrecision>, "int8V2", "(none)"},
      {readAs<VesquaChunk>, "256ms", "256ms"},
      {readAs<VesquaChunk>, "16MS", "(none)"},
      {readAs<VesquaChunk>, "16 ms", "(none)"},
      {readAs<VesquaVariant>, "v1.2", "v1.2"},
      {readAs<VesquaVariant>, "V1.2", "(none)"},
      {readAs<ModelNames::Sortformer::ModelPrecision>, "palettized", "palettized"},
      {readAs<ModelNames::Sortformer::ModelPrecision>, "Palettized", "(none)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.read(row.text), row.expected);
  }
}

TEST(CatalogueEnumerationTests, StepSizesCoverOneToFiveHundredsOfMilliseconds) {
  // 0 and 6 are the neighbours just outside the range 1 to 5.
  EXPECT_FALSE(ModelNames::LSEEND::StepSize::fromRawValue(0).has_value());
  EXPECT_FALSE(ModelNames::LSEEND::StepSize::fromRawValue(6).has_value());
  EXPECT_FALSE(ModelNames::LSEEND::StepSize::fromRawValue(-1).has_value());
  // The raw value counts steps of 100 ms, so 3 must give step300ms.
  EXPECT_EQ(ModelNames::LSEEND::StepSize::fromRawValue(3),
            ModelNames::LSEEND::StepSize::step300ms);
  EXPECT_EQ(ModelNames::LSEEND::StepSize::fromRawValue(5),
            ModelNames::LSEEND::StepSize::step500ms);
}

TEST(CatalogueEnumerationTests, CapacityBuckets) {
  // One bucket of each capacity is checked here; CatalogueTranscriptionTests.cpp compares both
  // buckets for every case.
  EXPECT_EQ(ChatterboxNanoOutputCapacity(ChatterboxNanoOutputCapacity::extended).melFrameBucket(),
            2000);
  EXPECT_EQ(ChatterboxNanoOutputCapacity(ChatterboxNanoOutputCapacity::standard).flowTokenBucket(),
            500);
}

TEST(CatalogueEnumerationTests, UnifiedFamiliesNameTheirOfflineEncoders) {
  const UnifiedModelFamily parakeet = UnifiedModelFamily::parakeetEnglish();
  const UnifiedModelFamily nemotron =
      UnifiedModelFamily::nemotronMultilingual(NemotronUnifiedLanguage::auto_);
  // The family decides the prefix and the precision the suffix: int8 adds "_int8", while fp16 adds
  // nothing.
  EXPECT_EQ(parakeet.offlineEncoderFile(UnifiedEncoderPrecision::int8),
            "parakeet_unified_encoder_int8.mlmodelc");
  EXPECT_EQ(parakeet.offlineEncoderFile(UnifiedEncoderPrecision::fp16),
            "parakeet_unified_encoder.mlmodelc");
  EXPECT_EQ(nemotron.offlineEncoderFile(UnifiedEncoderPrecision::int8),
            "nemotron_unified_encoder_int8.mlmodelc");
  EXPECT_EQ(nemotron.offlineEncoderFile(UnifiedEncoderPrecision::fp16),
            "nemotron_unified_encoder.mlmodelc");
  EXPECT_NE(parakeet, nemotron);
  // Two separately built values with the same language must be equal, so comparison goes by
  // content.
  EXPECT_EQ(nemotron, UnifiedModelFamily::nemotronMultilingual(NemotronUnifiedLanguage::auto_));
}

}  // namespace
}  // namespace sonarelle
