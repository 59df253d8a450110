// NativeMessagingError is the one error of the native messaging host: a frame or line over the
// size limit, a message that is not a JSON object or array, a refused origin, or a desktop
// application socket that cannot be used. The cases carry nothing; the host turns them into
// exit statuses and never prints them.
#pragma once

#include "Foundation/Error.h"

namespace sablewick {

class NativeMessagingError : public platform::Error {
 public:
  enum class Kind { frameTooLarge, invalidJSON, invalidOrigin, socketUnavailable };

  explicit NativeMessagingError(Kind kind);

  Kind kind() const { return kind_; }
  std::shared_ptr<const platform::Error> clone() const override;

  friend bool operator==(const NativeMessagingError& a, const NativeMessagingError& b) {
    return a.kind_ == b.kind_;
  }

 private:
  Kind kind_;
};

}  // namespace sablewick
