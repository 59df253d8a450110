#include "Diarizer/Nemotron3/Nemotron3Error.h"

#include <utility>

namespace sonarelle {

Nemotron3Error::Nemotron3Error(Kind kind, std::string detail)
    : Error("Sonarelle.Nemotron3Error", static_cast<long>(kind)),
      kind_(kind),
      detail_(std::move(detail)) {}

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
  switch (kind_) {
    case Kind::modelLoadFailed: return "Failed to load Nemotron 3 diarization model: " + detail_;
    case Kind::inferenceFailed: return "Nemotron 3 diarization inference failed: " + detail_;
    case Kind::invalidState: return "Invalid Nemotron 3 diarization state: " + detail_;
  }
  return {};
}

std::shared_ptr<const platform::Error> Nemotron3Error::clone() const {
  return std::make_shared<Nemotron3Error>(*this);
}

}  // namespace sonarelle
