/*
 * Builds an id-to-piece map from a JSON vocabulary and joins pieces back into text. The file
 * constructor checks nesting before it parses and checks the values before it stores any, so a
 * rejected document never half fills the map. Keys pass through parseTokenId, and both decode
 * overloads share one template.
 */
#include "ASR/Parakeet/Streaming/Tokenizer.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "ASR/Parakeet/AsrTypes.h"
#include "Foundation/Data.h"
#include "Foundation/JSONCoding.h"
#include "Foundation/UnicodeText.h"
#include "Shared/StringUtils.h"

namespace sonarelle {

namespace {

using json = nlohmann::json;

template <class Id>
std::string decodeIds(const std::unordered_map<std::int64_t, std::string>& idToToken,
                      std::span<const Id> ids) {
  std::string text;
  for (const Id id : ids) {
    const auto found = idToToken.find(static_cast<std::int64_t>(id));
    if (found != idToToken.end()) text += found->second;
  }
  // Markers are replaced after joining, so the first word's marker becomes a leading space and is
  // trimmed: "▁he", "llo" gives "hello".
  return platform::UnicodeText::trimmingCharacters(StringUtils::wordMarkersAsSpaces(text),
                                                   platform::UnicodeText::CharacterSet::whitespaces);
}

}  // namespace

std::optional<std::int64_t> Tokenizer::parseTokenId(std::string_view key) {
  bool negative = false;
  if (!key.empty() && (key.front() == '+' || key.front() == '-')) {
    negative = key.front() == '-';
    key.remove_prefix(1);
  }
  if (key.empty()) return std::nullopt;
  // Accumulate as a negative number so that the most negative id fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (const char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Division truncates toward zero, so this catches overflow before it happens: at
    // -922337203685477580 a next digit 8 still fits and gives exactly kMin, while 9 is refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The magnitude of kMin has no positive counterpart, so 9223372036854775808 is accepted only
    // with a minus sign.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

Tokenizer::Tokenizer(std::unordered_map<std::int64_t, std::string> idToToken)
    : idToToken_(std::move(idToToken)) {}

Tokenizer::Tokenizer(const std::filesystem::path& vocabPath) {
  const platform::Data data = platform::Data::contentsOfRegularFile(vocabPath, kMaxVocabularyBytes);
  const auto notAnObject = [&] {
    return ASRError::processingFailed("Vocabulary file " + vocabPath.string() +
                                      " is not a JSON object of strings");
  };
  // A flat object nests once; deeper text cannot be a vocabulary, whether it parses or not.
  if (!platform::jsonNestsWithin(data.view())) throw notAnObject();
  json document;
  try {
    document = json::parse(data.begin(), data.end());
  } catch (const json::exception&) {
    throw platform::jsonReadCorruptError();
  }
  if (!document.is_object()) throw notAnObject();
  // Every value is checked, even under a key that would be skipped later: {"x": 1} is refused.
  for (const auto& [key, value] : document.items()) {
    if (!value.is_string()) throw notAnObject();
  }
  idToToken_.reserve(document.size());
  for (const auto& [key, value] : document.items()) {
    // Different keys can name one id; "007" and "7" both give 7, and the one visited later
    // replaces the earlier.
    if (const auto id = parseTokenId(key)) idToToken_[*id] = value.get<std::string>();
  }
}

std::string Tokenizer::decode(std::span<const int> ids) const { return decodeIds(idToToken_, ids); }

std::string Tokenizer::decode(std::span<const std::int64_t> ids) const {
  return decodeIds(idToToken_, ids);
}

std::optional<std::string> Tokenizer::piece(std::int64_t id) const {
  const auto found = idToToken_.find(id);
  if (found == idToToken_.end()) return std::nullopt;
  return found->second;
}

}  // namespace sonarelle
