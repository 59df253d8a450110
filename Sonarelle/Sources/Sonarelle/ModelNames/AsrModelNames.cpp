/*
 * Builds the sets of model and asset file names that each recogniser requires, from the constants
 * in the header. A set that depends on no argument is a function-local static, filled on the first
 * call and returned by reference; one that depends on a precision or variant is assembled on each
 * call and returned by value. The two unified recognisers share one helper that reads the variant
 * text and decides whether an offline encoder joins their fixed files.
 */
#include "ModelNames/AsrModelNames.h"

#include "ASR/Parakeet/Unified/UnifiedModelFamily.h"
#include "ModelNames/FileSet.h"

namespace sonarelle::ModelNames {
namespace {

// The precision an offline variant asks for, or none for a variant that needs no offline
// encoder (absent, or not beginning with "offline").
std::optional<UnifiedEncoderPrecision> offlineEncoderPrecision(
    std::optional<std::string_view> variant) {
  // The empty check must come first, because the arrow dereferences the optional. Matching is
  // case-sensitive and looks only at the two ends: "offline-fp16" gives fp16, plain "offline"
  // gives int8, and "streaming-fp16" gives none.
  if (!variant || !variant->starts_with("offline")) return std::nullopt;
  return variant->ends_with("fp16") ? UnifiedEncoderPrecision::fp16
                                    : UnifiedEncoderPrecision::int8;
}

}  // namespace

const std::set<std::string>& ASR::requiredModels() {
  static const std::set<std::string> files =
      fileSet({preprocessorFile, encoderFile, decoderFile, jointFile});
  return files;
}

const std::set<std::string>& ASR::requiredModelsFused() {
  static const std::set<std::string> files = fileSet({preprocessorFile, decoderFile, jointFile});
  return files;
}

std::set<std::string> ASR::requiredModelsV3(ParakeetEncoderPrecision precision) {
  return fileSet({preprocessorFile, precision.encoderFileName(), decoderFile, jointV3File});
}

// The argument is ignored, hence unnamed.
std::string_view ASR::vocabulary(Repo) { return vocabularyFile; }

const std::set<std::string>& TDTJa::requiredModels() {
  static const std::set<std::string> files =
      fileSet({preprocessorFile, encoderFile, decoderFile, jointFile});
  return files;
}

// The vocabulary is not in this set, so its presence has to be checked separately.
const std::set<std::string>& CTC::requiredModels() {
  static const std::set<std::string> files = fileSet({melSpectrogramPath, audioEncoderPath});
  return files;
}

const std::set<std::string>& ParakeetEOU::requiredModels() {
  static const std::set<std::string> files = fileSet({encoderFile, decoderFile, jointFile, vocab});
  return files;
}

// The separate decoder and joint are required alongside the combined decoder_joint model. The
// encoder entry includes its "encoder/" subfolder, so entries are relative paths, not bare names.
const std::set<std::string>& NemotronStreaming::requiredModels() {
  static const std::set<std::string> files =
      fileSet({preprocessorFile, encoderInt8File, decoderFile, jointFile, decoderJointFile,
               tokenizer, metadata});
  return files;
}

std::string ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision precision,
                                                  std::string_view contextSuffix) {
  // Only int8 is marked in the name: int8 with "70_13_13" ends in "70_13_13_int8.mlmodelc", fp16
  // in "70_13_13.mlmodelc".
  const char* ending = precision == UnifiedEncoderPrecision::int8 ? "_int8.mlmodelc" : ".mlmodelc";
  return "parakeet_unified_encoder_streaming_" + std::string(contextSuffix) + ending;
}

std::string_view ParakeetUnified::offlineEncoderFile(UnifiedEncoderPrecision precision) {
  return precision == UnifiedEncoderPrecision::int8 ? offlineEncoderInt8File
                                                    : offlineEncoderFp16File;
}

std::set<std::string> ParakeetUnified::requiredModels(std::optional<std::string_view> variant) {
  // These four are required for every variant. Without an offline variant the set names no encoder
  // at all.
  std::set<std::string> files = fileSet({decoderFile, jointDecisionFile, vocab, metadata});
  if (auto precision = offlineEncoderPrecision(variant)) {
    // emplace builds the std::string in place; insert would not accept a string_view, whose
    // conversion to std::string is explicit.
    files.emplace(offlineEncoderFile(*precision));
  }
  return files;
}

std::set<std::string> NemotronUnified::requiredModels(std::optional<std::string_view> variant) {
  std::set<std::string> files =
      fileSet({"nemotron_unified_decoder.mlmodelc",
               "nemotron_unified_joint_decision_single_step.mlmodelc", "vocab.json",
               "metadata.json"});
  if (auto precision = offlineEncoderPrecision(variant)) {
    // Every language of the family shares one encoder file.
    files.insert(UnifiedModelFamily::nemotronMultilingual(NemotronUnifiedLanguage::auto_)
                     .offlineEncoderFile(*precision));
  }
  return files;
}

std::set<std::string> Canary::requiredModels(CanaryPrecision precision) {
  // Int4 is the starting choice and stays for any precision other than the two tested below. These
  // are base names, so the extension is appended when the set is built: int8 yields
  // "EncoderInt8.mlmodelc" and "DecoderInt8.mlmodelc", while fp16 uses the unsuffixed "Encoder"
  // and "Decoder".
  std::string_view encoderName = encoderInt4;
  std::string_view decoderName = decoderInt4;
  if (precision == CanaryPrecision::fp16) {
    encoderName = encoder;
    decoderName = decoder;
  } else if (precision == CanaryPrecision::int8) {
    encoderName = encoderInt8;
    decoderName = decoderInt8;
  }
  return fileSet({preprocessorFile, projectionFile, std::string(encoderName) + ".mlmodelc",
                  std::string(decoderName) + ".mlmodelc", vocabularyFile});
}

const std::set<std::string>& CohereTranscribe::requiredModels() {
  static const std::set<std::string> files =
      fileSet({encoderCompiledFile, decoderCacheExternalV3CompiledFile, vocab});
  return files;
}

const std::set<std::string>& CohereTranscribe::requiredModelsV2() {
  static const std::set<std::string> files =
      fileSet({encoderCompiledFile, decoderCacheExternalV2CompiledFile, vocab});
  return files;
}

const std::set<std::string>& CohereTranscribe::requiredModelsLegacy() {
  static const std::set<std::string> files =
      fileSet({encoderCompiledFile, decoderCacheExternalCompiledFile, vocab});
  return files;
}

const std::set<std::string>& ParaformerZh::requiredModels() {
  static const std::set<std::string> files = fileSet({preprocessorFile, encoderFile,
                                                      encoderInt8File, cifAlphasFile, decoderFile,
                                                      decoderInt8File});
  return files;
}

// Entries keep their "coreml/" or "assets/" folder, so they must be compared with relative paths.
const std::set<std::string>& NemotronTranscribeLite::requiredModels() {
  static const std::set<std::string> files = fileSet(
      {encoderFile, ctcHeadFile, vocabularyFile, melWindowFile, melFilterbankFile});
  return files;
}

const std::set<std::string>& SenseVoice::requiredModels() {
  static const std::set<std::string> files = fileSet({preprocessorFile, encoderFile});
  return files;
}

std::set<std::string> SenseVoice::requiredModels(std::optional<std::string_view> precision) {
  std::string_view encoderChoice = encoderFile;
  // An empty optional compares unequal to a string, so no separate check is needed and the default
  // encoder stays. The match is exact: "INT8" also keeps the default.
  if (precision == "int8") encoderChoice = encoderInt8File;
  if (precision == "fp32") encoderChoice = encoderFp32File;
  return fileSet({preprocessorFile, encoderChoice});
}

}  // namespace sonarelle::ModelNames
