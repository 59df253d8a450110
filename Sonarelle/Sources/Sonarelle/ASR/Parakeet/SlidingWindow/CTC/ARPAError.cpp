#include "ASR/Parakeet/SlidingWindow/CTC/ARPAError.h"

#include <utility>

namespace sonarelle {

ARPAError::ARPAError(Kind kind, std::string path)
    : Error("Sonarelle.ARPAError", static_cast<long>(kind)), kind_(kind), path_(std::move(path)) {}

ARPAError ARPAError::cannotOpen(std::string path) {
  return ARPAError(Kind::cannotOpen, std::move(path));
}

std::string ARPAError::errorDescription() const { return "Cannot open ARPA file: " + path_; }

std::shared_ptr<const platform::Error> ARPAError::clone() const {
  return std::make_shared<ARPAError>(*this);
}

}  // namespace sonarelle
