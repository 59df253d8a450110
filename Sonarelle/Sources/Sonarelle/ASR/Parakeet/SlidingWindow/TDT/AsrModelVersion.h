// AsrModelVersion names the ten model versions the TDT recogniser runs. A version fixes
// everything the loaders and the recogniser need to know about its models: the catalogue
// repository, the file names, the blank token, the decoder depth and encoder width, and whether
// the front end is split (preprocessor then encoder) or fused (the preprocessor produces the
// encoder output). Versions compare and hash by case.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "ModelNames/ParakeetEncoderPrecision.h"
#include "ModelNames/Repo.h"

namespace sonarelle {

class AsrModelVersion {
 public:
  // In declaration order, which is also the order of allCases().
  enum Case : std::uint8_t {
    v2,
    v3,
    redux,
    ultra,
    tamsic2,
    tamsic25,
    velm3,
    velm3Clean,
    tdtCtc110m,
    tdtJa,
  };
  static constexpr std::size_t caseCount = 10;

  constexpr AsrModelVersion(Case value) : value_(value) {}
  constexpr operator Case() const { return value_; }

  static constexpr std::array<AsrModelVersion, caseCount> allCases() {
    return {v2, v3, redux, ultra, tamsic2, tamsic25, velm3, velm3Clean, tdtCtc110m, tdtJa};
  }

  // v3, redux, ultra, tamsic2, tamsic25, velm3 and velm3Clean.
  bool isV3Family() const;
  // Layers of the prediction network's LSTM: 1 for tdtCtc110m, else 2.
  int decoderLayers() const;
  // 1,024 for v2 and tdtCtc110m, 3,072 for tdtJa, 8,192 for the v3 family.
  int blankId() const;
  // Values per encoder frame: 512 for tdtCtc110m, else 1,024.
  int encoderHiddenSize() const;
  // Only tdtCtc110m, whose preprocessor produces the encoder output; it has no encoder file.
  bool hasFusedEncoder() const;

  // The catalogue row the version's files come from.
  Repo repo() const;
  // The encoder's file: by precision for v3 only, none for the fused front end.
  std::optional<std::string_view> encoderFileName(ParakeetEncoderPrecision precision) const;
  // "Decoder.mlmodelc", or "Decoderv2.mlmodelc" for tdtJa.
  std::string_view decoderFileName() const;
  // "JointDecision.mlmodelc" (v2, tdtCtc110m), "JointDecisionv3.mlmodelc" (the v3 family) or
  // "Jointerv2.mlmodelc" (tdtJa).
  std::string_view jointFileName() const;
  // "vocab.json" for tdtJa, else "parakeet_vocab.json".
  std::string_view vocabularyFileName() const;
  // The variant text handed to the model hub: the precision's raw value for v3, none otherwise.
  std::optional<std::string_view> hubVariant(ParakeetEncoderPrecision precision) const;

 private:
  Case value_;
};

}  // namespace sonarelle

template <>
struct std::hash<sonarelle::AsrModelVersion> {
  std::size_t operator()(sonarelle::AsrModelVersion version) const noexcept {
    return std::hash<int>{}(
        static_cast<int>(static_cast<sonarelle::AsrModelVersion::Case>(version)));
  }
};
