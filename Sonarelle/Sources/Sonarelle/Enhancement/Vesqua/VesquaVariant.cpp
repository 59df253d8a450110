/*
 * Maps each variant to its version text with a switch, and leaves the opposite direction to the
 * shared lookup template.
 */
#include "Enhancement/Vesqua/VesquaVariant.h"

#include "ModelNames/CaseLookup.h"

namespace sonarelle {

std::optional<VesquaVariant> VesquaVariant::fromRawValue(std::string_view rawValue) {
  return caseWithRawValue<VesquaVariant>(rawValue);
}

std::string_view VesquaVariant::rawValue() const {
  switch (value_) {
    case v13: return "v1.3";
    case v12: return "v1.2";
  }
  return {};
}

}  // namespace sonarelle
