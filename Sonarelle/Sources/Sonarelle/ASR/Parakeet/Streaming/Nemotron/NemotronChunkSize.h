// NemotronChunkSize names the latency variants of the English Nemotron streaming model by their
// chunk length in milliseconds and maps each to its model repository. The samples a chunk holds
// come from the model's metadata, not from this value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "ModelNames/Repo.h"

namespace sonarelle {

class NemotronChunkSize {
 public:
  enum Case : std::uint8_t { ms2240, ms1120, ms560 };

  constexpr NemotronChunkSize(Case value) : value_(value) {}
  constexpr operator Case() const { return value_; }

  static constexpr std::array<NemotronChunkSize, 3> allCases() { return {ms2240, ms1120, ms560}; }
  // Exactly 2240, 1120 or 560; nothing otherwise.
  static std::optional<NemotronChunkSize> fromRawValue(int rawValue);

  int rawValue() const;
  Repo repo() const;
  // "nemotron_coreml_<raw value>ms": the variant's folder inside its hub repository.
  std::string subdirectory() const;

 private:
  Case value_;
};

}  // namespace sonarelle
