/*
 * Converts a replacement decision to and from one JSON object, with encode and decode using the
 * same six keys.
 */
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/RescoringResult.h"

#include "Foundation/JSONCoding.h"
#include "Foundation/JSONWriter.h"

namespace sonarelle {

void RescoringResult::encode(platform::JSONWriter& writer) const {
  // A score that is not finite throws after this call, leaving the object begun but not ended in
  // the writer.
  writer.beginObject();
  writer.key("originalWord").string(originalWord);
  writer.key("originalScore").number(platform::jsonNumber(originalScore));
  if (replacementWord) writer.key("replacementWord").string(*replacementWord);
  if (replacementScore) writer.key("replacementScore").number(platform::jsonNumber(*replacementScore));
  writer.key("shouldReplace").boolean(shouldReplace);
  writer.key("reason").string(reason);
  writer.endObject();
}

RescoringResult RescoringResult::decode(const platform::JSONObjectDecoder& object) {
  // Values are matched to the struct's fields by position, so this order must follow their
  // declaration. Braces evaluate left to right, so the first bad key in this order is the one that
  // throws.
  return RescoringResult{object.decodeString("originalWord"),
                         object.decodeFloat("originalScore"),
                         object.decodeStringIfPresent("replacementWord"),
                         object.decodeFloatIfPresent("replacementScore"),
                         object.decodeBool("shouldReplace"),
                         object.decodeString("reason")};
}

}  // namespace sonarelle
