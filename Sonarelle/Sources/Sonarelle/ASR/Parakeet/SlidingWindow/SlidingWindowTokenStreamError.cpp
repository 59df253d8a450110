/*
 * Passes the base a fixed name and the case's number, from 0 for multipleSubscribers; clone()
 * makes a shared copy.
 */
#include "ASR/Parakeet/SlidingWindow/SlidingWindowTokenStreamError.h"

namespace sonarelle {

SlidingWindowTokenStreamError::SlidingWindowTokenStreamError(Kind kind)
    : Error("Sonarelle.SlidingWindowTokenStreamError", static_cast<long>(kind)), kind_(kind) {}

std::shared_ptr<const platform::Error> SlidingWindowTokenStreamError::clone() const {
  return std::make_shared<SlidingWindowTokenStreamError>(*this);
}

}  // namespace sonarelle
