// Helpers for the catalogue's enumerations, each a class over a nested `Case` enumeration with
// a static allCases() and a rawValue().
#pragma once

#include <optional>

namespace sonarelle {

// The case of E whose raw value equals `rawValue` exactly, or none.
template <typename E, typename Raw>
std::optional<E> caseWithRawValue(const Raw& rawValue) {
  for (E candidate : E::allCases()) {
    if (candidate.rawValue() == rawValue) return candidate;
  }
  return std::nullopt;
}

}  // namespace sonarelle
