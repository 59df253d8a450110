/*
 * Turns a model variant and a weight precision into the relative path of a compiled Core ML
 * bundle, and ties each variant to a configuration preset. Lookups by variant or by configuration
 * end in Variant::fileName, which joins the precision's folder, the variant's name and the
 * extension. The offline model is no Variant case, so its path is built separately and
 * requiredModels leaves it out.
 */
#include "ModelNames/SortformerModelNames.h"

#include "Diarizer/Sortformer/SortformerConfig.h"
#include "ModelNames/CaseLookup.h"

namespace sonarelle::ModelNames::Sortformer {

std::optional<ModelPrecision> ModelPrecision::fromRawValue(std::string_view rawValue) {
  return caseWithRawValue<ModelPrecision>(rawValue);
}

std::string_view ModelPrecision::rawValue() const {
  // Anything but palettized counts as fp16, here and in subdirectory(), so a third precision would
  // need its own branch in both.
  return value_ == palettized ? "palettized" : "fp16";
}

std::string_view ModelPrecision::subdirectory() const {
  return value_ == palettized ? "v3/palettized" : "v3/fp16";
}

std::string_view Variant::name() const {
  switch (value_) {
    case fastV2: return "Sortformer_v2";
    case fastV2_1: return "Sortformer_v2.1";
    case balancedV2: return "SortformerNvidiaLow_v2";
    case balancedV2_1: return "SortformerNvidiaLow_v2.1";
    case highContextV2: return "SortformerNvidiaHigh_v2";
    case highContextV2_1: return "SortformerNvidiaHigh_v2.1";
    case efficientV2_1: return "SortformerEfficient_v2.1";
  }
  // Reached only when value_ is none of the listed cases; fileName would then give
  // "v3/fp16/.mlmodelc".
  return {};
}

std::string Variant::fileName(ModelPrecision precision) const {
  return std::string(precision.subdirectory()) + "/" + std::string(name()) + ".mlmodelc";
}

std::string Variant::fileName() const { return fileName(ModelPrecision::fp16); }

SortformerConfig Variant::defaultConfiguration() const {
  switch (value_) {
    case fastV2: return SortformerConfig::fastV2();
    case fastV2_1: return SortformerConfig::fastV2_1();
    case balancedV2: return SortformerConfig::balancedV2();
    case balancedV2_1: return SortformerConfig::balancedV2_1();
    case highContextV2: return SortformerConfig::highContextV2();
    case highContextV2_1: return SortformerConfig::highContextV2_1();
    case efficientV2_1: return SortformerConfig::efficientV2_1();
  }
  return SortformerConfig::default_();
}

bool Variant::isCompatible(const SortformerConfig& config) const {
  return defaultConfiguration().isCompatible(config);
}

std::string bundle(Variant variant) { return variant.fileName(); }

std::string bundle(Variant variant, ModelPrecision precision) {
  return variant.fileName(precision);
}

std::optional<std::string> bundle(const SortformerConfig& config) {
  // A configuration without a variant names no file, so it must be turned away before the
  // dereference below.
  if (!config.modelVariant()) return std::nullopt;
  return config.modelVariant()->fileName(config.precision);
}

std::string offlineBundle(ModelPrecision precision) {
  return std::string(precision.subdirectory()) + "/" + std::string(offlineModelName) + ".mlmodelc";
}

const std::set<std::string>& requiredModels() {
  // Filled on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::set<std::string> models = [] {
    std::set<std::string> files;
    for (Variant variant : Variant::allCases()) files.insert(variant.fileName());
    return files;
  }();
  return models;
}

}  // namespace sonarelle::ModelNames::Sortformer
