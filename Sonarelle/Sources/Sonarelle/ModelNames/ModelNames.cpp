/*
 * Dispatches a catalogue repository, with an optional variant text, to the function that knows its
 * required files. Repositories whose variant has to be parsed or compared first go through the
 * helpers in the unnamed namespace; the others are answered in the switch itself. Results are
 * returned by value, so a caller may change its set without touching the cached ones of the
 * engines.
 */
#include "ModelNames/ModelNames.h"

#include "ASR/Canary/CanaryPrecision.h"
#include "ModelNames/AsrModelNames.h"
#include "ModelNames/AuxiliaryModelNames.h"
#include "ModelNames/DiarizerModelNames.h"
#include "ModelNames/FileSet.h"
#include "ModelNames/Lfm3AudioModelNames.h"
#include "ModelNames/LseendModelNames.h"
#include "ModelNames/ParakeetEncoderPrecision.h"
#include "ModelNames/SortformerModelNames.h"
#include "ModelNames/TtsModelNames.h"

namespace sonarelle::ModelNames {
namespace {

using VariantText = std::optional<std::string_view>;

// Two different inputs leave `precision` empty, a missing variant and text that names no
// precision. Both end at int8, so "INT8" is not reported as an error but gives the default
// encoder.
std::set<std::string> parakeetV3Models(VariantText variant) {
  std::optional<ParakeetEncoderPrecision> precision;
  if (variant) precision = ParakeetEncoderPrecision::fromRawValue(*variant);
  return ASR::requiredModelsV3(precision.value_or(ParakeetEncoderPrecision::int8));
}

// Works like parakeetV3Models, but the fallback is int4.
std::set<std::string> canaryModels(VariantText variant) {
  std::optional<CanaryPrecision> precision;
  if (variant) precision = CanaryPrecision::fromRawValue(*variant);
  return Canary::requiredModels(precision.value_or(CanaryPrecision::int4));
}

std::set<std::string> cohereModels(VariantText variant) {
  // Comparing an empty optional with text yields false, so no separate check for a missing variant
  // is needed before the default.
  if (variant == "v2") return CohereTranscribe::requiredModelsV2();
  if (variant == "v1") return CohereTranscribe::requiredModelsLegacy();
  return CohereTranscribe::requiredModels();
}

std::set<std::string> styleTts2Models(VariantText variant) {
  // "all" is tested apart from the buckets because it selects the whole list, while "t64", "t128"
  // and "t256" each pass their number to bucketModels. A bare "64" matches nothing and gives the
  // default set.
  if (variant == "all") return StyleTTS2::allModels();
  if (variant == "t64") return StyleTTS2::bucketModels(64);
  if (variant == "t128") return StyleTTS2::bucketModels(128);
  if (variant == "t256") return StyleTTS2::bucketModels(256);
  return StyleTTS2::requiredModels();
}

// An unknown capacity text falls back to standard, just as a missing one does.
std::set<std::string> chatterboxNanoModels(VariantText variant) {
  std::optional<ChatterboxNanoOutputCapacity> capacity;
  if (variant) capacity = ChatterboxNanoOutputCapacity::fromRawValue(*variant);
  return ChatterboxNano::requiredModels(capacity.value_or(ChatterboxNanoOutputCapacity::standard));
}

}  // namespace

std::set<std::string> getRequiredModelNames(Repo repo, VariantText variant) {
  // The switch has no default label, which lets a compiler warn when a new Repo case is not
  // handled here.
  switch (repo) {
    case Repo::zevS1Forms: return ZevS1Forms::requiredModels();
    case Repo::vad: return VAD::requiredModels();
    case Repo::vesqua: return Vesqua::requiredModels(variant);
    case Repo::parakeetV3: return parakeetV3Models(variant);
    // These repositories share the v3 file layout but always use the int8 encoder; a variant such
    // as "int4" has an effect for parakeetV3 only.
    case Repo::parakeetRedux:
    case Repo::parakeetUltra:
    case Repo::tamsic2:
    case Repo::tamsic25:
    case Repo::velm3:
    case Repo::velm3Clean:
      return ASR::requiredModelsV3(ParakeetEncoderPrecision::int8);
    case Repo::parakeetV2: return ASR::requiredModels();
    case Repo::parakeetCtc110m:
    case Repo::parakeetCtc06b:
      return CTC::requiredModels();
    case Repo::senseVoiceSmall: return SenseVoice::requiredModels(variant);
    case Repo::nemotron35TranscribeLite: return NemotronTranscribeLite::requiredModels();
    case Repo::lfm3Audio: return LFM3Audio::requiredModels(variant);
    case Repo::lfm3AudioCoreAI: return LFM3Audio::coreAIRequiredModels(variant);
    case Repo::campPlus: return CampPlus::requiredModels();
    case Repo::fsmnVad: return FsmnVad::requiredModels();
    case Repo::paraformerLargeZh: return ParaformerZh::requiredModels();
    case Repo::parakeetJa: return TDTJa::requiredModels();
    // The three cases need the same file names. What tells them apart is the folder given by
    // Repo::subPath, for example "160ms" or "1280ms".
    case Repo::parakeetEou160:
    case Repo::parakeetEou320:
    case Repo::parakeetEou1280:
      return ParakeetEOU::requiredModels();
    case Repo::nemotronStreaming2240:
    case Repo::nemotronStreaming1120:
    case Repo::nemotronStreaming560:
      return NemotronStreaming::requiredModels();
    case Repo::parakeetUnified: return ParakeetUnified::requiredModels(variant);
    case Repo::nemotronUnified: return NemotronUnified::requiredModels(variant);
    case Repo::nemotronMultilingual:
      // The names are written out here and not taken from constants, so a renamed file in this
      // repository has to be changed in this list.
      return fileSet({"preprocessor.mlmodelc", "encoder.mlmodelc", "decoder.mlmodelc",
                      "joint.mlmodelc", "decoder_joint.mlmodelc",
                      "decoder_joint_noencproj.mlmodelc", "joint_noencproj_batched.mlmodelc"});
    case Repo::diarizer:
      // Only the exact text "offline" selects the offline pipeline; any other variant gives the
      // online set.
      return variant == "offline" ? OfflineDiarizer::requiredModels() : Diarizer::requiredModels();
    // These three take a given variant as the file to fetch, without checking it.
    case Repo::sortformer:
      // The optional is dereferenced only in the branch where it holds a value; fileSet then
      // copies the text, so the result does not depend on the caller's buffer.
      return variant ? fileSet({*variant}) : Sortformer::requiredModels();
    case Repo::nemotron3Diarization:
      return variant ? fileSet({*variant}) : Nemotron3::requiredAssets();
    case Repo::lseendAmi:
    case Repo::lseendCallHome:
    case Repo::lseendDihard2:
    case Repo::lseendDihard3:
      // The suffix is added here, so the variant must come without it: "300ms/ls_eend_ch_300ms"
      // becomes "300ms/ls_eend_ch_300ms.mlmodelc", whereas a result of fileName would end in the
      // suffix twice.
      return variant ? std::set<std::string>{std::string(*variant) + ".mlmodelc"}
                     : LSEEND::requiredModels();
    case Repo::parakeetTdtCtc110m: return ASR::requiredModelsFused();
    case Repo::cohereTranscribeCoreml: return cohereModels(variant);
    case Repo::canary1bV2: return canaryModels(variant);
    // This case takes its files from the G2P names, unlike the three ANE cases below, so a change
    // to the G2P set changes what kokoro requires.
    case Repo::kokoro: return G2P::requiredModels();
    case Repo::kokoroAne: return KokoroAne::requiredModels();
    case Repo::kokoroAneZh: return KokoroAne::requiredModelsZh();
    case Repo::kokoroAneJa: return KokoroAne::requiredModelsJa();
    case Repo::pocketTts: return PocketTTS::requiredModels();
    case Repo::multilingualG2p: return MultilingualG2P::requiredModels();
    case Repo::styletts2: return styleTts2Models(variant);
    case Repo::supertonic3: return Supertonic3::requiredFiles(variant);
    case Repo::neuTts: return NeuTts::requiredModels();
    case Repo::luxtts: return LuxTts::requiredFiles(variant);
    case Repo::ombrinMicro:
    case Repo::ombrinNano:
      return Ombrin::requiredModels();
    case Repo::lunvyInt8:
    case Repo::lunvyFp32:
    case Repo::lunvyV12Int8:
    case Repo::lunvyV12Fp32:
      return Lunvy::requiredModels();
    case Repo::chatterbox: return Chatterbox::requiredModels();
    case Repo::chatterboxNano: return chatterboxNanoModels(variant);
  }
  // Reached only when `repo` holds a value outside the enumeration; the caller then gets an empty
  // set, not an error.
  return {};
}

}  // namespace sonarelle::ModelNames
