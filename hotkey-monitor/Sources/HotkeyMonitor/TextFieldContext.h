// The focused text field's content and selection, which the desktop application reads to fit
// dictated text into what is already there. Location and length are in UTF-16 code units, as
// accessibility ranges are.
#pragma once

#include <string>

namespace sablewick {

struct TextFieldContext {
  long selectedLength = 0;
  long selectedLocation = 0;
  std::string text;

  // Compact JSON with the keys "selectedLength", "selectedLocation" and "text", in that order,
  // strings escaped as the platform's JSON encoder does ("/" as "\/").
  std::string json() const;
};

}  // namespace sablewick
