/*
 * Writes a recognised word to JSON and reads it back. encode and decode share the keys text, start
 * and speaker, and a word without a speaker has no speaker key.
 */
#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteWord.h"

#include <cstdint>
#include <limits>

#include "Foundation/JSONCoding.h"
#include "Foundation/JSONWriter.h"

namespace sonarelle {

void NemotronTranscribeLiteWord::encode(platform::JSONWriter& writer) const {
  writer.beginObject();
  writer.key("text").string(text);
  writer.key("start").number(platform::jsonNumber(start));
  if (speaker) writer.key("speaker").number(std::to_string(*speaker));
  writer.endObject();
}

NemotronTranscribeLiteWord NemotronTranscribeLiteWord::decode(const platform::JSONObjectDecoder& object) {
  NemotronTranscribeLiteWord word;
  word.text = object.decodeString("text");
  word.start = object.decodeDouble("start");
  if (const std::optional<std::int64_t> speaker = object.decodeIntIfPresent("speaker")) {
    // Checked before the cast: 3,000,000,000 fits the 64-bit value read but not a 32-bit int, and
    // the cast would silently change it.
    if (*speaker < std::numeric_limits<int>::min() || *speaker > std::numeric_limits<int>::max()) {
      throw platform::DecodingError(platform::DecodingError::Kind::dataCorrupted,
                                    "speaker " + std::to_string(*speaker) + " does not fit an Int");
    }
    word.speaker = static_cast<int>(*speaker);
  }
  return word;
}

}  // namespace sonarelle
