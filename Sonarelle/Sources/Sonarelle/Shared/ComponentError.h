// ComponentError<Derived> is what the errors of the components share: a kind of Derived's own
// (Derived::Kind), kept as the error's code; the text that follows the kind's fixed prefix; and
// the copy kept as another error's underlying error. Derived names its domain and words
// errorDescription() itself.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "Foundation/Error.h"

namespace sonarelle {

template <class Derived>
class ComponentError : public platform::Error {
 public:
  // Derived::Kind, read back from the code.
  auto kind() const { return static_cast<typename Derived::Kind>(code()); }
  // The text after the kind's prefix; empty for a kind without one.
  const std::string& message() const { return message_; }

  std::shared_ptr<const platform::Error> clone() const override {
    return std::make_shared<Derived>(static_cast<const Derived&>(*this));
  }

 protected:
  template <class Kind>
  ComponentError(std::string domain, Kind kind, std::string message)
      : platform::Error(std::move(domain), static_cast<long>(kind)), message_(std::move(message)) {}

 private:
  std::string message_;
};

}  // namespace sonarelle
