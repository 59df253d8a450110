/*
 * Maps a variant to its fixed strings and its repository, and back from a raw value. The switches
 * name both cases and have no default, so only a value outside the enum reaches the empty view
 * after them.
 */
#include "ASR/Parakeet/SlidingWindow/CTC/CtcModelVariant.h"

#include "ModelNames/CaseLookup.h"

namespace sonarelle {

std::optional<CtcModelVariant> CtcModelVariant::fromRawValue(std::string_view rawValue) {
  return caseWithRawValue<CtcModelVariant>(rawValue);
}

std::string_view CtcModelVariant::rawValue() const {
  switch (value_) {
    case ctc110m: return "ctc110m";
    case ctc06b: return "ctc06b";
  }
  return {};
}

std::string_view CtcModelVariant::displayName() const {
  switch (value_) {
    case ctc110m: return "Parakeet CTC 110M (hybrid)";
    case ctc06b: return "Parakeet CTC 0.6B (pure)";
  }
  return {};
}

Repo CtcModelVariant::repo() const {
  return value_ == ctc06b ? Repo::parakeetCtc06b : Repo::parakeetCtc110m;
}

}  // namespace sonarelle
