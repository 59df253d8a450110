/*
 * Builds the error values of the forms model and words their messages. A factory fills at most one
 * payload, a number or a text, and leaves the rest 0 or empty; errorDescription then picks the
 * sentence by kind and inserts that payload.
 */
#include "Decision/ZevS1Forms/ZevS1FormsError.h"

#include <utility>

namespace sonarelle {

// The enumerator's position goes to the base class as a number, 0 for invalidOptionCount up to 4
// for emptyContext, so reordering Kind changes it.
ZevS1FormsError::ZevS1FormsError(Kind kind, int number, std::string text)
    : platform::Error("Sonarelle.ZevS1FormsError", static_cast<long>(kind)),
      kind_(kind),
      number_(number),
      text_(std::move(text)) {}

ZevS1FormsError ZevS1FormsError::invalidOptionCount(int count) {
  return ZevS1FormsError(Kind::invalidOptionCount, count, {});
}

ZevS1FormsError ZevS1FormsError::emptyOption(int index) {
  return ZevS1FormsError(Kind::emptyOption, index, {});
}

ZevS1FormsError ZevS1FormsError::invalidModel(std::string text) {
  return ZevS1FormsError(Kind::invalidModel, 0, std::move(text));
}

ZevS1FormsError ZevS1FormsError::invalidOutput(std::string text) {
  return ZevS1FormsError(Kind::invalidOutput, 0, std::move(text));
}

ZevS1FormsError ZevS1FormsError::emptyContext() { return ZevS1FormsError(Kind::emptyContext, 0, {}); }

std::string ZevS1FormsError::errorDescription() const {
  switch (kind_) {
    case Kind::invalidOptionCount:
      return "ZEV-S1-FORMS requires 2\u201332 options; received " + std::to_string(number_) + ".";
    case Kind::emptyOption: return "ZEV-S1-FORMS option " + std::to_string(number_) + " is empty.";
    case Kind::invalidModel: return "Invalid ZEV-S1-FORMS model: " + text_;
    case Kind::invalidOutput: return "Invalid ZEV-S1-FORMS output: " + text_;
    case Kind::emptyContext: return "ZEV-S1-FORMS requires a nonempty context.";
  }
  return {};
}

std::shared_ptr<const platform::Error> ZevS1FormsError::clone() const {
  return std::make_shared<ZevS1FormsError>(*this);
}

}  // namespace sonarelle
