// File names of the LS-EEND diarizer's models: one compiled model per training set (variant)
// and step size, in a folder per step size, for example "300ms/ls_eend_ch_300ms.mlmodelc".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ModelNames/Repo.h"

namespace sonarelle::ModelNames::LSEEND {

// The step of one model call, in hundreds of milliseconds.
class StepSize {
 public:
  enum Case : std::uint8_t { step100ms, step200ms, step300ms, step400ms, step500ms };

  constexpr StepSize(Case value) : value_(value) {}
  constexpr operator Case() const { return value_; }

  static constexpr std::array<StepSize, 5> allCases() {
    return {step100ms, step200ms, step300ms, step400ms, step500ms};
  }
  // The step of `rawValue` hundreds of milliseconds; none outside 1…5.
  static std::optional<StepSize> fromRawValue(int rawValue);

  // 1 to 5.
  int rawValue() const;
  // "100ms" … "500ms".
  std::string_view description() const;

 private:
  Case value_;
};

// The training set a model was fitted on; each has a catalogue repository of its own.
class Variant {
 public:
  enum Case : std::uint8_t { ami, callhome, dihard2, dihard3 };

  constexpr Variant(Case value) : value_(value) {}
  constexpr operator Case() const { return value_; }

  static constexpr std::array<Variant, 4> allCases() { return {ami, callhome, dihard2, dihard3}; }

  // "ls_eend_ami", "ls_eend_ch", "ls_eend_dih2" or "ls_eend_dih3".
  std::string_view name() const;
  // The same as name().
  std::string_view description() const;
  Repo repo() const;
  // name + "_" + the step's description, for example "ls_eend_ch_300ms".
  std::string name(StepSize step) const;
  // The step's description + "/" + name(step) + ".mlmodelc".
  std::string fileName(StepSize step) const;

 private:
  Case value_;
};

inline constexpr Variant defaultVariant = Variant::dihard3;
inline constexpr StepSize defaultStep = StepSize::step100ms;

// The one file of `variant` at `step`, as a list.
std::vector<std::string> bundle(Variant variant, StepSize step);
// [ "100ms/ls_eend_dih3_100ms.mlmodelc" ].
std::vector<std::string> defaultBundle();

// All 20 files: every variant at every step.
const std::set<std::string>& requiredModels();

}  // namespace sonarelle::ModelNames::LSEEND
