/*
 * Converts LS-EEND step sizes and training sets to text, catalogue repositories and file paths.
 * Names build on each other: description and name() feed name(step), which feeds fileName, and
 * bundle and requiredModels take their entries from fileName.
 */
#include "ModelNames/LseendModelNames.h"

namespace sonarelle::ModelNames::LSEEND {

std::optional<StepSize> StepSize::fromRawValue(int rawValue) {
  if (rawValue < 1 || rawValue > 5) return std::nullopt;
  // Cases count from 0 and raw values from 1, so 3 becomes 2, which is step300ms. The range check
  // must come first, because the cast itself checks nothing.
  return StepSize(static_cast<Case>(rawValue - 1));
}

int StepSize::rawValue() const { return static_cast<int>(value_) + 1; }

std::string_view StepSize::description() const {
  switch (value_) {
    case step100ms: return "100ms";
    case step200ms: return "200ms";
    case step300ms: return "300ms";
    case step400ms: return "400ms";
    case step500ms: return "500ms";
  }
  // Reached only when value_ holds no listed case.
  return {};
}

std::string_view Variant::name() const {
  switch (value_) {
    case ami: return "ls_eend_ami";
    case callhome: return "ls_eend_ch";
    case dihard2: return "ls_eend_dih2";
    case dihard3: return "ls_eend_dih3";
  }
  return {};
}

std::string_view Variant::description() const { return name(); }

Repo Variant::repo() const {
  switch (value_) {
    case ami: return Repo::lseendAmi;
    case callhome: return Repo::lseendCallHome;
    case dihard2: return Repo::lseendDihard2;
    case dihard3: return Repo::lseendDihard3;
  }
  return Repo::lseendDihard3;
}

std::string Variant::name(StepSize step) const {
  return std::string(name()) + "_" + std::string(step.description());
}

// The step appears twice, as folder and as suffix: callhome at step300ms gives
// "300ms/ls_eend_ch_300ms.mlmodelc".
std::string Variant::fileName(StepSize step) const {
  return std::string(step.description()) + "/" + name(step) + ".mlmodelc";
}

std::vector<std::string> bundle(Variant variant, StepSize step) {
  return {variant.fileName(step)};
}

std::vector<std::string> defaultBundle() { return bundle(defaultVariant, defaultStep); }

const std::set<std::string>& requiredModels() {
  static const std::set<std::string> models = [] {
    std::set<std::string> files;
    for (Variant variant : Variant::allCases()) {
      // Variant and step are both part of the path, so the 4 × 5 combinations stay distinct in the
      // set.
      for (StepSize step : StepSize::allCases()) files.insert(variant.fileName(step));
    }
    return files;
  }();
  return models;
}

}  // namespace sonarelle::ModelNames::LSEEND
