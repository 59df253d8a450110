/*
 * Composes the file names and the required sets of the auxiliary models. Each fixed set is a
 * function-local static, built on the first call and then handed out by reference. Vesqua names
 * are put together from a variant and a chunk, and Vesqua::requiredModels narrows the full set by
 * matching the caller's text against variantKey.
 */
#include "ModelNames/AuxiliaryModelNames.h"

#include "ModelNames/FileSet.h"

namespace sonarelle::ModelNames {

const std::set<std::string>& VAD::requiredModels() {
  static const std::set<std::string> files = fileSet({sileroVadFile});
  return files;
}

const std::set<std::string>& FsmnVad::requiredModels() {
  static const std::set<std::string> files = fileSet({preprocessorFile, scorerFile});
  return files;
}

const std::set<std::string>& CampPlus::requiredModels() {
  static const std::set<std::string> files = fileSet({preprocessorFile, modelFile});
  return files;
}

const std::set<std::string>& ZevS1Forms::requiredModels() {
  static const std::set<std::string> files = fileSet({modelFile});
  return files;
}

std::string Vesqua::variantKey(VesquaVariant variant, VesquaChunk chunk) {
  return std::string(variant.rawValue()) + "-" + std::string(chunk.rawValue());
}

std::string Vesqua::modelFile(VesquaVariant variant, VesquaChunk chunk) {
  // Every variant but v13 gets the v1.2 stem, so a further variant would share those names and
  // vanish in the set until it has a branch here.
  const char* stem = variant == VesquaVariant::v13 ? "vesqua-v1.3-4.8M" : "vesqua-v1.2-1.3M";
  return std::string(stem) + "-" + std::string(chunk.rawValue()) + ".mlmodelc";
}

const std::set<std::string>& Vesqua::allModels() {
  static const std::set<std::string> files = [] {
    std::set<std::string> models;
    for (VesquaVariant variant : VesquaVariant::allCases()) {
      for (VesquaChunk chunk : VesquaChunk::allCases()) models.insert(modelFile(variant, chunk));
    }
    return models;
  }();
  return files;
}

std::set<std::string> Vesqua::requiredModels(std::optional<std::string_view> variant) {
  if (!variant) return allModels();
  for (VesquaVariant candidate : VesquaVariant::allCases()) {
    for (VesquaChunk chunk : VesquaChunk::allCases()) {
      // Keys must match whole: "v1.3-256ms" gives "vesqua-v1.3-4.8M-256ms.mlmodelc" alone, while
      // "v1.3" matches no key and ends in the full set.
      if (*variant == variantKey(candidate, chunk)) return {modelFile(candidate, chunk)};
    }
  }
  return allModels();
}

}  // namespace sonarelle::ModelNames
