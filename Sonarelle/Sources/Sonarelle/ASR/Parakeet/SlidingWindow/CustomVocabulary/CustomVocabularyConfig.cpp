/*
 * Converts a vocabulary configuration to JSON and back, delegating each term to
 * CustomVocabularyTerm. An absent setting stays absent in both directions, so defaults are left to
 * whoever turns the configuration into a context.
 */
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyConfig.h"

#include <string>
#include <string_view>

#include "Foundation/JSONCoding.h"
#include "Foundation/JSONWriter.h"

namespace sonarelle {

namespace {

void writeSetting(platform::JSONWriter& writer, std::string_view key,
                  const std::optional<float>& value) {
  // Key and value are written in one step, so an absent setting never leaves a key without a
  // value.
  if (value) writer.key(key).number(platform::jsonNumber(*value));
}

}  // namespace

void CustomVocabularyConfig::encode(platform::JSONWriter& writer) const {
  writer.beginObject();
  writeSetting(writer, "alpha", alpha);
  writer.key("terms").beginArray();
  for (const CustomVocabularyTerm& term : terms) term.encode(writer);
  writer.endArray();
  writeSetting(writer, "minCtcScore", minCtcScore);
  writeSetting(writer, "minSimilarity", minSimilarity);
  writeSetting(writer, "minCombinedConfidence", minCombinedConfidence);
  // Written directly because writeSetting takes floats, which can't hold every 64-bit integer
  // exactly.
  if (minTermLength) writer.key("minTermLength").number(std::to_string(*minTermLength));
  writer.endObject();
}

CustomVocabularyConfig CustomVocabularyConfig::decode(const platform::JSONObjectDecoder& object) {
  CustomVocabularyConfig config;
  config.alpha = object.decodeFloatIfPresent("alpha");
  // Terms keep their file order, duplicates included. If one term throws, the partly filled config
  // is discarded with it.
  for (const platform::JSONObjectDecoder& term : object.decodeObjectArray("terms")) {
    config.terms.push_back(CustomVocabularyTerm::decode(term));
  }
  config.minCtcScore = object.decodeFloatIfPresent("minCtcScore");
  config.minSimilarity = object.decodeFloatIfPresent("minSimilarity");
  config.minCombinedConfidence = object.decodeFloatIfPresent("minCombinedConfidence");
  config.minTermLength = object.decodeIntIfPresent("minTermLength");
  return config;
}

}  // namespace sonarelle
