/*
 * Constructs vocabulary terms and converts them to and from JSON. Decoding goes through the same
 * constructor as direct creation, so in both cases the similarity is brought into 0 to 1 and the
 * lower-cased text is derived from the text. Optional fields that are absent are omitted when
 * encoding, while empty lists are written as empty arrays.
 */
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "Foundation/JSONCoding.h"
#include "Foundation/JSONWriter.h"
#include "Foundation/UnicodeText.h"

namespace sonarelle {

namespace {

std::optional<float> clamped(std::optional<float> similarity) {
  if (!similarity) return std::nullopt;
  // NaN must be caught first: it compares false with both bounds, so std::clamp would return it
  // unchanged. Otherwise 1.4 becomes 1.0 and -0.2 becomes 0.0.
  if (std::isnan(*similarity)) return 0.0f;
  return std::clamp(*similarity, 0.0f, 1.0f);
}

std::optional<std::vector<int>> decodeTokenIds(const platform::JSONObjectDecoder& object,
                                               std::string_view key) {
  const std::optional<std::vector<std::int64_t>> values = object.decodeIntArrayIfPresent(key);
  if (!values) return std::nullopt;
  std::vector<int> ids;
  ids.reserve(values->size());
  for (const std::int64_t value : *values) {
    // The check precedes the narrowing cast, which would otherwise silently change the id. With a
    // 32-bit int, 3000000000 is refused, and one such id fails the whole term.
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
      throw platform::DecodingError(
          platform::DecodingError::Kind::dataCorrupted,
          "Token id " + std::to_string(value) + " does not fit at " + std::string(key));
    }
    ids.push_back(static_cast<int>(value));
  }
  return ids;
}

void writeIds(platform::JSONWriter& writer, std::string_view key, const std::vector<int>& ids) {
  writer.key(key).beginArray();
  for (const int id : ids) writer.number(std::to_string(id));
  writer.endArray();
}

}  // namespace

// The lower-cased text is computed from the member text_, since the parameter has already been
// moved from. This needs text_ to be declared before textLowercased_, because members are
// initialised in declaration order.
CustomVocabularyTerm::CustomVocabularyTerm(std::string text, std::optional<float> weight,
                                           std::optional<std::vector<std::string>> aliases,
                                           std::optional<std::vector<int>> tokenIds,
                                           std::optional<std::vector<int>> ctcTokenIds,
                                           std::optional<float> minSimilarity)
    : text_(std::move(text)),
      weight_(weight),
      aliases_(std::move(aliases)),
      tokenIds_(std::move(tokenIds)),
      ctcTokenIds_(std::move(ctcTokenIds)),
      minSimilarity_(clamped(minSimilarity)),
      textLowercased_(platform::UnicodeText::lowercased(text_)) {}

void CustomVocabularyTerm::encode(platform::JSONWriter& writer) const {
  writer.beginObject().key("text").string(text_);
  // The weight is stored as given, without clamping, so it may be negative or not finite here.
  if (weight_) writer.key("weight").number(platform::jsonNumber(*weight_));
  if (aliases_) {
    writer.key("aliases").beginArray();
    for (const std::string& alias : *aliases_) writer.string(alias);
    writer.endArray();
  }
  if (tokenIds_) writeIds(writer, "tokenIds", *tokenIds_);
  if (ctcTokenIds_) writeIds(writer, "ctcTokenIds", *ctcTokenIds_);
  if (minSimilarity_) writer.key("minSimilarity").number(platform::jsonNumber(*minSimilarity_));
  writer.endObject();
}

CustomVocabularyTerm CustomVocabularyTerm::decode(const platform::JSONObjectDecoder& object) {
  // C++ leaves the evaluation order of these arguments open, so when several fields are invalid,
  // which error is thrown is not fixed.
  return CustomVocabularyTerm(
      object.decodeString("text"), object.decodeFloatIfPresent("weight"),
      object.decodeStringArrayIfPresent("aliases"), decodeTokenIds(object, "tokenIds"),
      decodeTokenIds(object, "ctcTokenIds"), object.decodeFloatIfPresent("minSimilarity"));
}

}  // namespace sonarelle
