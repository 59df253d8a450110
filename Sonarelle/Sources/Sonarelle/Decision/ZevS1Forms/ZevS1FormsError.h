// ZevS1FormsError names every failure of the forms decision model: a request it cannot encode, a
// model whose features do not fit, and outputs that fail validation.
#pragma once

#include <memory>
#include <string>

#include "Foundation/Error.h"

namespace sonarelle {

class ZevS1FormsError : public platform::Error {
 public:
  enum class Kind {
    invalidOptionCount,  // "ZEV-S1-FORMS requires 2–32 options; received <count>."
    emptyOption,         // "ZEV-S1-FORMS option <index> is empty."
    invalidModel,        // "Invalid ZEV-S1-FORMS model: <text>"
    invalidOutput,       // "Invalid ZEV-S1-FORMS output: <text>"
    emptyContext,        // "ZEV-S1-FORMS requires a nonempty context."
  };

  static ZevS1FormsError invalidOptionCount(int count);
  static ZevS1FormsError emptyOption(int index);
  static ZevS1FormsError invalidModel(std::string text);
  static ZevS1FormsError invalidOutput(std::string text);
  static ZevS1FormsError emptyContext();

  Kind kind() const { return kind_; }
  // The count or index of the first two kinds; 0 otherwise.
  int number() const { return number_; }
  // The text of invalidModel and invalidOutput; empty otherwise.
  const std::string& text() const { return text_; }

  std::string errorDescription() const override;
  std::shared_ptr<const platform::Error> clone() const override;

  // Equal when kind and payload are equal.
  friend bool operator==(const ZevS1FormsError& a, const ZevS1FormsError& b) {
    return a.kind_ == b.kind_ && a.number_ == b.number_ && a.text_ == b.text_;
  }

 private:
  ZevS1FormsError(Kind kind, int number, std::string text);

  Kind kind_;
  int number_;
  std::string text_;
};

}  // namespace sonarelle
