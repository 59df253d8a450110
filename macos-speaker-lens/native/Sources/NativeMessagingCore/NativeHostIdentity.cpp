/*
 * Tests for an empty list first, because front() on an empty vector is undefined.
 */
#include "NativeHostIdentity.h"

namespace sablewick::NativeHostIdentity {

std::string allowedOrigin() {
  const std::vector<std::string>& origins = allowedOrigins();
  return origins.empty() ? std::string() : origins.front();
}

}  // namespace sablewick::NativeHostIdentity
