/*
 * Writes the input devices as JSON text, checking each string's encoding before it reaches the
 * writer.
 */
#include "NodeBridge/InputDeviceListJSON.h"

#include "Foundation/JSONWriter.h"
#include "Foundation/UnicodeText.h"

namespace sablewick {

std::optional<std::string> inputDeviceListJSON(const std::vector<AudioDevice>& devices) {
  platform::JSONWriter json;
  json.beginArray();
  for (const AudioDevice& device : devices) {
    // One bad id or name gives up the whole list, including devices already written, so a caller
    // never sees a shortened list.
    if (!platform::UnicodeText::isValidUTF8(device.id) || !platform::UnicodeText::isValidUTF8(device.name)) {
      return std::nullopt;
    }
    json.beginObject()
        .key("id")
        .string(device.id)
        .key("name")
        .string(device.name)
        .key("isDefault")
        .boolean(device.isDefault)
        .endObject();
  }
  json.endArray();
  return json.text();
}

}  // namespace sablewick
