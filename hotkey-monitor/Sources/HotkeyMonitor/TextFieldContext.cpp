/*
 * Writes the context as one JSON object through the platform's writer, handing it the numbers as
 * decimal strings and the text unescaped.
 */
#include "HotkeyMonitor/TextFieldContext.h"

#include "Foundation/JSONWriter.h"

namespace sablewick {

std::string TextFieldContext::json() const {
  platform::JSONWriter writer;
  writer.beginObject();
  writer.key("selectedLength").number(std::to_string(selectedLength));
  writer.key("selectedLocation").number(std::to_string(selectedLocation));
  writer.key("text").string(text);
  writer.endObject();
  return writer.text();
}

}  // namespace sablewick
