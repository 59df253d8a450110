/*
 * Hands the base class a fixed string and the kind as a number, so reordering the enumerators
 * changes that number.
 */
#include "NativeMessagingError.h"

namespace sablewick {

NativeMessagingError::NativeMessagingError(Kind kind)
    : platform::Error("NativeMessagingCore.NativeMessagingError", static_cast<long>(kind)),
      kind_(kind) {}

std::shared_ptr<const platform::Error> NativeMessagingError::clone() const {
  return std::make_shared<NativeMessagingError>(*this);
}

}  // namespace sablewick
