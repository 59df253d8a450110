/*
 * Maps each streaming variant to its names, repository, engine family and chunk settings, and
 * builds the matching engine from them. The enum value drives everything: it indexes the name
 * table and selects the branch in each switch. createManager picks the engine by family first,
 * then asks the chunk or layout accessor of that family for its settings, so the family switch and
 * those accessors must agree on which variants belong together.
 */
#include "ASR/Parakeet/Streaming/StreamingModelVariant.h"

#include "ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.h"
#include "ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.h"
#include "ASR/Parakeet/Unified/StreamingUnifiedAsrManager.h"
#include "ASR/Parakeet/Unified/UnifiedAsrManager.h"
#include "ModelNames/CaseLookup.h"

namespace sonarelle {

namespace {

// One row of the name table; the views point at string literals and so stay valid for the whole
// run.
struct VariantEntry {
  std::string_view rawValue;
  std::string_view displayName;
};

// Indexed directly by the enum value, so the rows must keep the order of
// StreamingModelVariant::Case. Swapping two rows would give both variants the wrong names with no
// compile error.
constexpr std::array<VariantEntry, StreamingModelVariant::caseCount> kVariants{{
    {"parakeet-eou-160ms", "Parakeet EOU 120M (160ms)"},
    {"parakeet-eou-320ms", "Parakeet EOU 120M (320ms)"},
    {"parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)"},
    {"nemotron-2240ms", "Nemotron 0.6B (2240ms)"},
    {"nemotron-1120ms", "Nemotron 0.6B (1120ms)"},
    {"nemotron-560ms", "Nemotron 0.6B (560ms)"},
    {"parakeet-unified-2080ms", "Parakeet Unified 0.6B (2080ms)"},
    {"parakeet-unified-1120ms", "Parakeet Unified 0.6B (1120ms)"},
    {"parakeet-unified-320ms", "Parakeet Unified 0.6B (320ms)"},
    {"parakeet-unified-640ms", "Parakeet Unified 0.6B (640ms)"},
    {"parakeet-unified-offline-15s", "Parakeet Unified 0.6B (offline 15s batch)"},
}};

// The English unified layout of the catalogue: 70 left frames at 80 ms, int8 weights.
UnifiedConfig englishUnifiedConfig(int chunkFrames, int rightFrames) {
  // The chunk and right frames together give the milliseconds in a streaming variant's name: 13 +
  // 13 frames of 80 ms make 2080, and 7 + 1 make 640.
  return UnifiedConfig(70, chunkFrames, rightFrames, 16000, 1280, 128, 2, 640, 1024, 10, true,
                       UnifiedModelFamily::parakeetEnglish());
}

}  // namespace

std::optional<StreamingModelVariant::EngineFamily> StreamingModelVariant::EngineFamily::fromRawValue(
    std::string_view rawValue) {
  return caseWithRawValue<EngineFamily>(rawValue);
}

std::string_view StreamingModelVariant::EngineFamily::rawValue() const {
  switch (value_) {
    case parakeetEou: return "parakeet-eou";
    case nemotron: return "nemotron";
    case parakeetUnified: return "parakeet-unified";
  }
  // Reached only if the value is none of the three enumerators; the result is then an empty view.
  return {};
}

const std::array<StreamingModelVariant, StreamingModelVariant::caseCount>& StreamingModelVariant::allCases() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid. The list is written out by hand and needs an entry for each enum case.
  static const std::array<StreamingModelVariant, caseCount> cases{
      parakeetEou160ms,      parakeetEou320ms,      parakeetEou1280ms,    nemotron2240ms,
      nemotron1120ms,        nemotron560ms,         parakeetUnified2080ms, parakeetUnified1120ms,
      parakeetUnified320ms,  parakeetUnified640ms,  parakeetUnifiedOffline15s};
  return cases;
}

std::optional<StreamingModelVariant> StreamingModelVariant::fromRawValue(std::string_view rawValue) {
  return caseWithRawValue<StreamingModelVariant>(rawValue);
}

std::string_view StreamingModelVariant::rawValue() const { return kVariants[value_].rawValue; }

std::string_view StreamingModelVariant::displayName() const { return kVariants[value_].displayName; }

Repo StreamingModelVariant::repo() const {
  switch (value_) {
    case parakeetEou160ms: return Repo::parakeetEou160;
    case parakeetEou320ms: return Repo::parakeetEou320;
    case parakeetEou1280ms: return Repo::parakeetEou1280;
    case nemotron2240ms: return Repo::nemotronStreaming2240;
    case nemotron1120ms: return Repo::nemotronStreaming1120;
    case nemotron560ms: return Repo::nemotronStreaming560;
    // The five unified variants, offline batch included, share one repository. A new variant of
    // another family needs its own label, or it lands here unnoticed.
    default: return Repo::parakeetUnified;
  }
}

StreamingModelVariant::EngineFamily StreamingModelVariant::engineFamily() const {
  switch (value_) {
    case parakeetEou160ms:
    case parakeetEou320ms:
    case parakeetEou1280ms: return EngineFamily::parakeetEou;
    case nemotron2240ms:
    case nemotron1120ms:
    case nemotron560ms: return EngineFamily::nemotron;
    // Covers the unified variants, the offline one among them; createManager tells that one apart
    // later.
    default: return EngineFamily::parakeetUnified;
  }
}

// Must return a value for each variant that engineFamily reports as parakeetEou, because
// createManager dereferences the result without testing it.
std::optional<StreamingChunkSize> StreamingModelVariant::eouChunkSize() const {
  switch (value_) {
    case parakeetEou160ms: return StreamingChunkSize::ms160;
    case parakeetEou320ms: return StreamingChunkSize::ms320;
    case parakeetEou1280ms: return StreamingChunkSize::ms1280;
    default: return std::nullopt;
  }
}

std::optional<NemotronChunkSize> StreamingModelVariant::nemotronChunkSize() const {
  switch (value_) {
    case nemotron2240ms: return NemotronChunkSize::ms2240;
    case nemotron1120ms: return NemotronChunkSize::ms1120;
    case nemotron560ms: return NemotronChunkSize::ms560;
    default: return std::nullopt;
  }
}

std::optional<UnifiedConfig> StreamingModelVariant::unifiedConfig() const {
  switch (value_) {
    case parakeetUnified2080ms: return englishUnifiedConfig(13, 13);
    case parakeetUnified1120ms: return englishUnifiedConfig(7, 7);
    case parakeetUnified320ms: return englishUnifiedConfig(2, 2);
    // The same 7-frame chunk as the 1120 ms variant, but with one right frame instead of seven,
    // which cuts the total from 14 frames to 8.
    case parakeetUnified640ms: return englishUnifiedConfig(7, 1);
    // The offline variant also ends here, although its family is parakeetUnified, so an empty
    // result does not mean that the variant belongs to another family.
    default: return std::nullopt;
  }
}

std::shared_ptr<StreamingAsrManager> StreamingModelVariant::createManager(
    std::shared_ptr<platform::MLModelConfiguration> configuration) const {
  // From here on the pointer is never null, which the dereferences in the first two branches rely
  // on.
  if (!configuration) configuration = std::make_shared<platform::MLModelConfiguration>();
  switch (engineFamily()) {
    case EngineFamily::parakeetEou:
      return std::make_shared<StreamingEouAsrManager>(*configuration, *eouChunkSize(), 1280, false);
    case EngineFamily::nemotron:
      return std::make_shared<StreamingNemotronAsrManager>(*configuration, nemotronChunkSize());
    case EngineFamily::parakeetUnified:
      break;
  }
  // Has to precede the streaming return below, since unifiedConfig() is empty for this variant and
  // must not be dereferenced. The layout is the one the 2080 ms variant uses.
  if (value_ == parakeetUnifiedOffline15s) {
    return std::make_shared<UnifiedAsrManager>(configuration, englishUnifiedConfig(13, 13),
                                               UnifiedEncoderPrecision::int8);
  }
  return std::make_shared<StreamingUnifiedAsrManager>(configuration, *unifiedConfig(), UnifiedEncoderPrecision::int8);
}

}  // namespace sonarelle
