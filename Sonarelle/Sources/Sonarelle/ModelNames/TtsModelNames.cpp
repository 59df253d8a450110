/*
 * Builds the relative file names and download sets of the speech-synthesis and grapheme-to-phoneme
 * models from the name constants in the header. Sets that take no argument are built once in a
 * function-local static and returned by reference, while sets chosen by an argument are built for
 * the call and returned by value. Larger sets are unions of smaller ones, so a file added to a
 * base set also reaches the sets built on it. The LuxTts default depends on the environment and is
 * therefore not cached.
 */
#include "ModelNames/TtsModelNames.h"

#include "Foundation/Environment.h"
#include "Foundation/UnicodeText.h"
#include "ModelNames/FileSet.h"

namespace sonarelle::ModelNames {

// --- PocketTTS ---

std::string_view PocketTTS::flowlmStepFile(PocketTtsPrecision precision) {
  // Every precision other than int8 gets the plain file.
  return precision == PocketTtsPrecision::int8 ? flowlmStepV2File : "flowlm_step.mlmodelc";
}

const std::set<std::string>& PocketTTS::requiredModels() {
  // Passing a precision selects the other overload, whose placement defaults to gpu, so this is
  // not a recursive call.
  static const std::set<std::string> files = requiredModels(PocketTtsPrecision::fp16);
  return files;
}

std::set<std::string> PocketTTS::requiredModels(PocketTtsPrecision precision,
                                                PocketTtsModelPlacement placement) {
  // The gpu and ane sets share the fused flow decoder, the codec decoder and the constants folder;
  // they differ in the prefill and step files. The aneState set lists neither of those two nor the
  // flow decoder.
  switch (placement) {
    case PocketTtsModelPlacement::gpu:
      return fileSet({condPrefillFile, flowlmStepFile(precision), flowDecoderFusedFile,
                      mimiDecoderFile, constantsBinDir});
    case PocketTtsModelPlacement::ane:
      return fileSet({condPrefillAneFile, flowlmStepAneFile, flowDecoderFusedFile, mimiDecoderFile,
                      constantsBinDir});
    case PocketTtsModelPlacement::aneState:
      return fileSet({pocketStateFile, mimiDecoderFile, constantsBinDir});
  }
  // Reached only for a placement value outside the enum; the caller gets an empty set, not an
  // error.
  return {};
}

// --- StyleTTS2 ---

const std::set<std::string>& StyleTTS2::requiredModels() {
  static const std::set<std::string> files =
      fileSet({textEncoderFile, bertFile, refEncoderFile, fusedDiffusionSamplerFile,
               durationPredictorFile, fusedF0nHarSourceFile, decoderPreFile, decoderUpsampleFile});
  return files;
}

const std::set<std::string>& StyleTTS2::allModels() {
  // The eight base models and two files for each of three buckets make 14 names.
  static const std::set<std::string> files = unionOf(
      requiredModels(), unionOf(bucketModels(64), unionOf(bucketModels(128), bucketModels(256))));
  return files;
}

std::set<std::string> StyleTTS2::bucketModels(int forT) {
  switch (forT) {
    case 64: return fileSet({bertT64File, fusedDiffusionSamplerT64File});
    case 128: return fileSet({bertT128File, fusedDiffusionSamplerT128File});
    case 256: return fileSet({bertT256File, fusedDiffusionSamplerT256File});
    // Lengths are matched exactly and not rounded up to a bucket: 100 gives an empty set, not the
    // files of 128.
    default: return {};
  }
}

// --- Supertonic3 ---

std::string Supertonic3::vectorEstimatorName(std::optional<std::string_view> precisionSuffix,
                                             std::optional<int> bucket) {
  std::string name(vectorEstimator);
  // The bucket goes before the suffix, and either may be missing: bucket 128 alone gives
  // "VectorEstimator_v2_L128", suffix "int8" alone gives "VectorEstimator_v2_int8".
  if (bucket) name.append("_L").append(std::to_string(*bucket));
  if (precisionSuffix) name.append("_").append(*precisionSuffix);
  return name;
}

std::string Supertonic3::vectorEstimatorFile(std::optional<std::string_view> precisionSuffix,
                                             std::optional<int> bucket) {
  std::string file = vectorEstimatorName(precisionSuffix, bucket) + ".mlmodelc";
  // Only the plain estimator lies at the top of the repository folder. Suffix "int8" with bucket
  // 128 gives "VectorEstimatorVariants/VectorEstimator_v2_L128_int8.mlmodelc".
  if (!precisionSuffix && !bucket) return file;
  return std::string(variantsSubdir) + "/" + file;
}

const std::set<std::string>& Supertonic3::requiredModels() {
  static const std::set<std::string> files =
      fileSet({textEncoderFile, durationPredictorFile, vectorEstimatorFile(), vocoderFile});
  return files;
}

const std::set<std::string>& Supertonic3::requiredFiles() {
  static const std::set<std::string> files = unionOf(requiredModels(), companionFiles());
  return files;
}

const std::set<std::string>& Supertonic3::sharedModelFiles() {
  // The vector estimator is left out because it is the one model that changes with the variant;
  // requiredFiles(veVariant) adds the right one.
  static const std::set<std::string> files =
      fileSet({textEncoderFile, durationPredictorFile, vocoderFile});
  return files;
}

const std::set<std::string>& Supertonic3::companionFiles() {
  static const std::set<std::string> files = fileSet({configFile, unicodeIndexerFile});
  return files;
}

// Starts from the five files common to all variants and adds estimators: "dyn-int8" gives 6 files,
// "ane-int8" gives 8, one for each bucket. The prefix match is case-sensitive, so "ANE-int8" falls
// through to the plain estimator, as does no variant at all. The suffix is passed on unchecked.
std::set<std::string> Supertonic3::requiredFiles(std::optional<std::string_view> veVariant) {
  std::set<std::string> files = unionOf(sharedModelFiles(), companionFiles());
  if (veVariant && veVariant->starts_with("dyn-")) {
    // Both prefixes are four characters long, so substr(4) leaves just the precision suffix.
    files.insert(vectorEstimatorFile(veVariant->substr(4), std::nullopt));
  } else if (veVariant && veVariant->starts_with("ane-")) {
    for (int bucket : aneBuckets) files.insert(vectorEstimatorFile(veVariant->substr(4), bucket));
  } else {
    files.insert(vectorEstimatorFile());
  }
  return files;
}

// --- Ombrin ---

std::string Ombrin::synthesizerFile(int frames) {
  return "synthesizer_f" + std::to_string(frames) + ".mlmodelc";
}

const std::set<std::string>& Ombrin::requiredModels() {
  static const std::set<std::string> files = [] {
    std::set<std::string> models = fileSet({encoderFile});
    // Taking the sizes from frameBuckets keeps this set in step with the table: eight synthesizers
    // and the encoder, nine files.
    for (int frames : frameBuckets) models.insert(synthesizerFile(frames));
    return models;
  }();
  return files;
}

// --- Lunvy ---

const std::set<std::string>& Lunvy::requiredModels() {
  // The vocabulary is listed with the two models although it is a JSON file.
  static const std::set<std::string> files = fileSet({textFile, acousticFile, vocabFile});
  return files;
}

// --- LuxTts ---

std::optional<std::string> LuxTts::variantOverride() {
  const std::optional<std::string> value = platform::environmentValue("SONARELLE_LUXTTS_VARIANT");
  if (!value) return std::nullopt;
  using platform::UnicodeText::CharacterSet;
  // Normalizing first lets a value such as " GPU\n" match "gpu". The normalized text is what gets
  // returned, since it becomes a folder name in the file paths.
  const std::string normalized = platform::UnicodeText::lowercased(
      platform::UnicodeText::trimmingCharacters(*value, CharacterSet::whitespacesAndNewlines));
  if (normalized == gpuVariant || normalized == aneVariant) return normalized;
  // An unknown value is treated like an unset one, so defaultVariant falls back to "gpu" without
  // reporting it.
  return std::nullopt;
}

std::string LuxTts::defaultVariant() {
  return variantOverride().value_or(std::string(gpuVariant));
}

std::string LuxTts::textEncoderFile(std::string_view variant) {
  return std::string(variant) + "/TextEncoder.mlmodelc";
}

std::string LuxTts::fmDecoderFile(std::string_view variant) {
  return std::string(variant) + "/FmDecoder.mlmodelc";
}

std::set<std::string> LuxTts::requiredFiles(std::optional<std::string_view> variant) {
  // The variant is settled once, before any path is built, so the text encoder and the decoder
  // come from the same folder even if the environment changes between calls. A variant given by
  // the caller bypasses the environment.
  const std::string chosen = variant ? std::string(*variant) : defaultVariant();
  return fileSet({textEncoderFile(chosen), fmDecoderFile(chosen), vocoder282File, vocoder555File,
                  tokensFile, configFile});
}

// --- Grapheme-to-phoneme models ---

const std::set<std::string>& MultilingualG2P::requiredModels() {
  static const std::set<std::string> files = fileSet({encoderFile, decoderFile});
  return files;
}

const std::set<std::string>& G2P::requiredModels() {
  // Unlike the multilingual set above, this one also needs a vocabulary file.
  static const std::set<std::string> files = fileSet({encoderFile, decoderFile, vocabularyFile});
  return files;
}

// --- KokoroAne ---

const std::set<std::string>& KokoroAne::requiredCoreMLModels() {
  static const std::set<std::string> files =
      fileSet({albert, postAlbert, alignment, prosody, noise, vocoder, tail});
  return files;
}

const std::set<std::string>& KokoroAne::requiredModels() {
  static const std::set<std::string> files =
      unionOf(requiredCoreMLModels(), fileSet({vocab, defaultVoiceFile}));
  return files;
}

const std::set<std::string>& KokoroAne::requiredModelsZh() {
  // The g2pw model is added here and not in requiredCoreMLModels, because that set is shared with
  // the other two languages, which do not list it. This makes ten files against their nine.
  static const std::set<std::string> files =
      unionOf(requiredCoreMLModels(), fileSet({vocab, defaultVoiceFileZh, g2pwModelZh}));
  return files;
}

const std::set<std::string>& KokoroAne::requiredModelsJa() {
  static const std::set<std::string> files =
      unionOf(requiredCoreMLModels(), fileSet({vocab, defaultVoiceFileJa}));
  return files;
}

// --- NeuTts and Chatterbox ---

const std::set<std::string>& NeuTts::requiredModels() {
  static const std::set<std::string> files = fileSet({prefillFile, decodeFile, codecFile});
  return files;
}

const std::set<std::string>& Chatterbox::requiredModels() {
  // The entries of auxFiles are not included, so code that needs the tables, voice or tokenizer
  // must ask for them separately.
  static const std::set<std::string> files =
      fileSet({prefillFile, decodeFile, flowFile, vocoderFile});
  return files;
}

const std::set<std::string>& ChatterboxNano::requiredModels() {
  static const std::set<std::string> files =
      fileSet({prefillFile, decodeFile, flowFile, vocoderFile});
  return files;
}

// The prefill and decode models are the same for both capacities; only the flow and vocoder files
// are swapped.
std::set<std::string> ChatterboxNano::requiredModels(ChatterboxNanoOutputCapacity capacity) {
  if (capacity == ChatterboxNanoOutputCapacity::extended) {
    return fileSet({prefillFile, decodeFile, flowFileExtended, vocoderFileExtended});
  }
  // Returns a copy of the shared set, so a caller may change the result freely.
  return requiredModels();
}

}  // namespace sonarelle::ModelNames
