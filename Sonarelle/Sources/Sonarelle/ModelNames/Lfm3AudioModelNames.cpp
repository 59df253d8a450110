/*
 * Layers the LFM3 audio file sets: small sets for the language model, shared recognition parts and
 * codec are joined into the recognition, speech and full sets. Each joined set is a static whose
 * first call builds the sets beneath it. The overloads that take a variant pick one of these and
 * return a copy.
 */
#include "ModelNames/Lfm3AudioModelNames.h"

#include "ModelNames/FileSet.h"

namespace sonarelle::ModelNames::LFM3Audio {

std::string compiledModelFile(std::string_view name) {
  return "coreml/" + std::string(name) + ".mlmodelc";
}

std::string coreAIBundleFile(std::string_view name) {
  return "coreai/" + std::string(name) + ".aimodel";
}

// A bundle is a folder, so it is listed by the three files inside it and not by the folder's own
// name.
std::set<std::string> coreAIBundleFiles(std::string_view name) {
  const std::string bundle = coreAIBundleFile(name);
  return {bundle + "/main.mlirb", bundle + "/main.hash", bundle + "/metadata.json"};
}

// The stages are named by index, so a third entry in backboneStages would also have to be added
// here.
const std::set<std::string>& languageModels() {
  static const std::set<std::string> files = {compiledModelFile(backboneStages[0]),
                                              compiledModelFile(backboneStages[1]),
                                              compiledModelFile(head)};
  return files;
}

const std::set<std::string>& sharedRecognitionModels() {
  static const std::set<std::string> files =
      fileSet({compiledModelFile(encoder), packConfigFile, tokenizerFile, embeddingFile});
  return files;
}

const std::set<std::string>& recognitionModels() {
  static const std::set<std::string> files = unionOf(languageModels(), sharedRecognitionModels());
  return files;
}

const std::set<std::string>& speechCodecModels() {
  static const std::set<std::string> files =
      fileSet({compiledModelFile(codec), codebookFile, codecHeadFile});
  return files;
}

const std::set<std::string>& speechModels() {
  // unionOf takes its base by value, so the cached codec set is copied and stays unchanged.
  static const std::set<std::string> files =
      unionOf(speechCodecModels(), fileSet({compiledModelFile(depthDecoder), depthTablesFile}));
  return files;
}

const std::set<std::string>& requiredModels() {
  static const std::set<std::string> files = unionOf(recognitionModels(), speechModels());
  return files;
}

const std::set<std::string>& coreAIRequiredModels() {
  static const std::set<std::string> files =
      unionOf(coreAIBundleFiles(coreAILanguageModel), coreAIBundleFiles(coreAIDepthDecoder));
  return files;
}

std::set<std::string> requiredModels(std::optional<std::string_view> variant) {
  if (variant == "recognition") return recognitionModels();
  // The backbone, head and depth decoder are left out here; their Core AI counterparts come from
  // coreAIRequiredModels.
  if (variant == "coreai") return unionOf(sharedRecognitionModels(), speechCodecModels());
  if (variant == "coreai-recognition") return sharedRecognitionModels();
  return requiredModels();
}

std::set<std::string> coreAIRequiredModels(std::optional<std::string_view> variant) {
  if (variant == "recognition") return coreAIBundleFiles(coreAILanguageModel);
  return coreAIRequiredModels();
}

}  // namespace sonarelle::ModelNames::LFM3Audio
