/*
 * Builds the three kinds of ARPA reading error and words them. Each factory sets the path and the
 * details its kind uses; the text is put together when errorDescription is called.
 */
#include "ASR/Parakeet/SlidingWindow/CTC/ARPAError.h"

#include <utility>

namespace sonarelle {

// The enumerator's value goes to the base class, from 0 for cannotOpen to 2 for invalidLine, so
// reordering Kind changes it.
ARPAError::ARPAError(Kind kind, std::string path)
    : Error("Sonarelle.ARPAError", static_cast<long>(kind)), kind_(kind), path_(std::move(path)) {}

ARPAError ARPAError::cannotOpen(std::string path) {
  return ARPAError(Kind::cannotOpen, std::move(path));
}

ARPAError ARPAError::tooLarge(std::string path, std::uint64_t maxBytes) {
  ARPAError error(Kind::tooLarge, std::move(path));
  error.maxBytes_ = maxBytes;
  return error;
}

ARPAError ARPAError::invalidLine(std::string path, std::size_t line, std::string reason) {
  ARPAError error(Kind::invalidLine, std::move(path));
  error.line_ = line;
  error.reason_ = std::move(reason);
  return error;
}

std::string ARPAError::errorDescription() const {
  switch (kind_) {
    case Kind::cannotOpen:
      return "Cannot open ARPA file: " + path_;
    case Kind::tooLarge:
      return "ARPA file is larger than " + std::to_string(maxBytes_) + " bytes: " + path_;
    case Kind::invalidLine:
      return "Invalid ARPA file " + path_ + ", line " + std::to_string(line_) + ": " + reason_;
  }
  return {};
}

// Copies as ARPAError, so the details survive behind the base pointer.
std::shared_ptr<const platform::Error> ARPAError::clone() const {
  return std::make_shared<ARPAError>(*this);
}

}  // namespace sonarelle
