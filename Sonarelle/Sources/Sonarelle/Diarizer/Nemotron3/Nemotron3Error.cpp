/*
 * Turns each failure kind into a thrown value and a readable message. The three factories pass a
 * kind and detail to the one private constructor, and errorDescription() later picks the prefix
 * from that kind and appends the stored detail.
 */
#include "Diarizer/Nemotron3/Nemotron3Error.h"

#include <utility>

namespace sonarelle {

Nemotron3Error::Nemotron3Error(Kind kind, std::string detail)
    : ComponentError("Sonarelle.Nemotron3Error", kind, std::move(detail)) {}

Nemotron3Error Nemotron3Error::modelLoadFailed(std::string detail) {
  return Nemotron3Error(Kind::modelLoadFailed, std::move(detail));
}

Nemotron3Error Nemotron3Error::inferenceFailed(std::string detail) {
  return Nemotron3Error(Kind::inferenceFailed, std::move(detail));
}

Nemotron3Error Nemotron3Error::invalidState(std::string detail) {
  return Nemotron3Error(Kind::invalidState, std::move(detail));
}

std::string Nemotron3Error::errorDescription() const {
  switch (kind()) {
    case Kind::modelLoadFailed: return "Failed to load Nemotron 3 diarization model: " + message();
    case Kind::inferenceFailed: return "Nemotron 3 diarization inference failed: " + message();
    case Kind::invalidState: return "Invalid Nemotron 3 diarization state: " + message();
  }
  // Reached only when kind() holds a value outside the enumerators.
  return {};
}

}  // namespace sonarelle
