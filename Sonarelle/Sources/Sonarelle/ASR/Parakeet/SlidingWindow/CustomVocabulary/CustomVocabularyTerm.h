// CustomVocabularyTerm is one entry of the user's custom vocabulary: a word or phrase that the
// recognisers should favour (its canonical spelling), with optional alternative spellings, token
// ids and a similarity floor. It is an immutable value; its JSON form is the term object of a
// vocabulary file.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {
class JSONObjectDecoder;
class JSONWriter;
}  // namespace platform

namespace sonarelle {

class CustomVocabularyTerm {
 public:
  // Stores the arguments as given, except that a present `minSimilarity` is clamped to [0, 1]
  // (NaN becomes 0). `weight` is not checked.
  CustomVocabularyTerm(std::string text, std::optional<float> weight,
                       std::optional<std::vector<std::string>> aliases,
                       std::optional<std::vector<int>> tokenIds,
                       std::optional<std::vector<int>> ctcTokenIds,
                       std::optional<float> minSimilarity);

  // The term as it is to appear in a transcript.
  const std::string& text() const { return text_; }
  const std::optional<float>& weight() const { return weight_; }
  // Other spellings or phrasings that stand for the term.
  const std::optional<std::vector<std::string>>& aliases() const { return aliases_; }
  // Token ids supplied with the term.
  const std::optional<std::vector<int>>& tokenIds() const { return tokenIds_; }
  // The term's ids in the CTC keyword spotter's vocabulary.
  const std::optional<std::vector<int>>& ctcTokenIds() const { return ctcTokenIds_; }
  // Within 0 to 1 when present.
  const std::optional<float>& minSimilarity() const { return minSimilarity_; }
  // text() lower-cased by the Unicode default mapping, without locale; never encoded.
  const std::string& textLowercased() const { return textLowercased_; }

  // One object with the keys "text", "weight", "aliases", "tokenIds", "ctcTokenIds" and
  // "minSimilarity" in this order; absent values are left out. Throws platform::EncodingError for
  // a number that is not finite.
  void encode(platform::JSONWriter& writer) const;
  // Reads a term object: "text" is required, the other keys optional (null counts as absent),
  // unknown keys are ignored. Throws platform::DecodingError for a missing text, a value of the
  // wrong type, a number that does not fit a 32-bit float or a token id that does not fit an int.
  static CustomVocabularyTerm decode(const platform::JSONObjectDecoder& object);

  friend bool operator==(const CustomVocabularyTerm&, const CustomVocabularyTerm&) = default;

 private:
  std::string text_;
  std::optional<float> weight_;
  std::optional<std::vector<std::string>> aliases_;
  std::optional<std::vector<int>> tokenIds_;
  std::optional<std::vector<int>> ctcTokenIds_;
  std::optional<float> minSimilarity_;
  std::string textLowercased_;
};

}  // namespace sonarelle
