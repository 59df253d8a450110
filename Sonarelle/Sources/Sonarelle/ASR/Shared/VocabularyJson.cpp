/*
 * Turns the JSON text of a token vocabulary into a map from id to piece. The text passes a nesting
 * check, a parse that does not throw, and a check of the outer form and its values; a failure at
 * any of these comes back as a Refusal. parse and read both go through parseWithRefusal with
 * either form allowed, and read alone turns a refusal into a thrown error.
 */
#include "ASR/Shared/VocabularyJson.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "ASR/Parakeet/AsrTypes.h"
#include "Foundation/Data.h"
#include "Foundation/JSONCoding.h"
#include "Foundation/NumberParsing.h"

namespace sonarelle::VocabularyJson {

namespace {

bool allStrings(const nlohmann::json& container) {
  return std::all_of(container.begin(), container.end(),
                     [](const nlohmann::json& value) { return value.is_string(); });
}

}  // namespace

Parsed parseWithRefusal(std::string_view text, Strictness strictness) {
  // Parsed documents are walked recursively; a vocabulary never nests this deep.
  if (!platform::jsonNestsWithin(text)) return {std::nullopt, Refusal::notJson};
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return {std::nullopt, Refusal::notJson};
  const bool arrayForm = strictness == Strictness::eitherForm && document.is_array();
  // The form is tested first because allStrings would accept a bare JSON string. An empty array or
  // object passes both tests, so under eitherForm it gives an empty vocabulary.
  if (!(arrayForm || document.is_object()) || !allStrings(document)) {
    return {std::nullopt, Refusal::unexpectedForm};
  }

  Vocabulary vocabulary;
  vocabulary.reserve(document.size());
  if (arrayForm) {
    for (std::size_t i = 0; i < document.size(); ++i) {
      if (i > static_cast<std::size_t>(std::numeric_limits<int>::max())) break;
      vocabulary.emplace(static_cast<int>(i), document[i].get<std::string>());
    }
  } else {
    for (const auto& [key, value] : document.items()) {
      const std::optional<std::int64_t> id = platform::NumberParsing::parseInteger(key);
      // Checked before narrowing, so a key such as 2147483648 is skipped and cannot wrap to a
      // negative id.
      if (!id || *id < std::numeric_limits<int>::min() || *id > std::numeric_limits<int>::max()) {
        continue;
      }
      vocabulary[static_cast<int>(*id)] = value.get<std::string>();
    }
  }
  // Tested after the loop, so an object whose keys were all skipped is refused just like {}.
  if (strictness == Strictness::nonEmptyObject && vocabulary.empty()) {
    return {std::nullopt, Refusal::unexpectedForm};
  }
  return {std::move(vocabulary), Refusal::notJson};
}

std::optional<Vocabulary> parse(std::string_view text) {
  return parseWithRefusal(text, Strictness::eitherForm).vocabulary;
}

Vocabulary read(const std::filesystem::path& file) {
  const platform::Data contents = platform::Data::contentsOfRegularFile(file, kMaxVocabularyBytes);
  std::optional<Vocabulary> vocabulary = parse(contents.view());
  if (!vocabulary) {
    throw ASRError::processingFailed("Failed to parse vocab.json (expected array or dict)");
  }
  return std::move(*vocabulary);
}

}  // namespace sonarelle::VocabularyJson
