// File names of the streaming Sortformer diarizer's models: one compiled model per published
// variant, in a folder per weight precision, plus the offline model.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace sonarelle {

class SortformerConfig;

namespace ModelNames::Sortformer {

class ModelPrecision {
 public:
  enum Case : std::uint8_t { fp16, palettized };

  constexpr ModelPrecision(Case value) : value_(value) {}
  constexpr operator Case() const { return value_; }

  static constexpr std::array<ModelPrecision, 2> allCases() { return {fp16, palettized}; }
  // The case whose raw value is exactly `rawValue` (case-sensitive), or none.
  static std::optional<ModelPrecision> fromRawValue(std::string_view rawValue);

  // "fp16" or "palettized".
  std::string_view rawValue() const;
  // The folder of the repository that holds this precision's models: "v3/fp16" or
  // "v3/palettized".
  std::string_view subdirectory() const;

 private:
  Case value_;
};

// A published Sortformer model, each matching the SortformerConfig preset of the same name.
class Variant {
 public:
  enum Case : std::uint8_t {
    fastV2,
    fastV2_1,
    balancedV2,
    balancedV2_1,
    highContextV2,
    highContextV2_1,
    efficientV2_1,
  };

  constexpr Variant(Case value) : value_(value) {}
  constexpr operator Case() const { return value_; }

  static constexpr std::array<Variant, 7> allCases() {
    return {fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2, highContextV2_1,
            efficientV2_1};
  }

  // The model's base name, for example "SortformerNvidiaHigh_v2".
  std::string_view name() const;
  // subdirectory + "/" + name + ".mlmodelc", for example
  // "v3/palettized/SortformerNvidiaHigh_v2.mlmodelc".
  std::string fileName(ModelPrecision precision) const;
  // fileName(ModelPrecision::fp16).
  std::string fileName() const;
  // A copy of the SortformerConfig preset of the same name.
  SortformerConfig defaultConfiguration() const;
  // Whether `config` gives the model the input shapes of this variant's preset: the same mel
  // frames per chunk, FIFO length and speaker-cache length. No other field is compared.
  bool isCompatible(const SortformerConfig& config) const;

 private:
  Case value_;
};

inline constexpr Variant defaultVariant = Variant::fastV2_1;
inline constexpr std::string_view modelsSubdirectory = "v3/fp16";
inline constexpr std::string_view defaultBundle = "v3/fp16/Sortformer_v2.1.mlmodelc";
inline constexpr std::string_view offlineModelName = "SortformerOffline_v2.1";

// The variant's fp16 file.
std::string bundle(Variant variant);
std::string bundle(Variant variant, ModelPrecision precision);
// The file of the configuration's model variant at its precision; none without a variant.
std::optional<std::string> bundle(const SortformerConfig& config);
// subdirectory + "/SortformerOffline_v2.1.mlmodelc".
std::string offlineBundle(ModelPrecision precision);

// The fp16 files of all seven variants.
const std::set<std::string>& requiredModels();

}  // namespace ModelNames::Sortformer
}  // namespace sonarelle
