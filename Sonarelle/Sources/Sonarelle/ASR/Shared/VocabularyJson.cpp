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

std::optional<Vocabulary> parse(std::string_view text) {
  // Parsed documents are walked recursively; a vocabulary never nests this deep.
  if (!platform::jsonNestsWithin(text)) return std::nullopt;
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return std::nullopt;

  Vocabulary vocabulary;
  if (document.is_array() && allStrings(document)) {
    vocabulary.reserve(document.size());
    for (std::size_t i = 0; i < document.size(); ++i) {
      if (i > static_cast<std::size_t>(std::numeric_limits<int>::max())) break;
      vocabulary.emplace(static_cast<int>(i), document[i].get<std::string>());
    }
    return vocabulary;
  }
  if (document.is_object() && allStrings(document)) {
    vocabulary.reserve(document.size());
    for (const auto& [key, value] : document.items()) {
      const std::optional<std::int64_t> id = platform::NumberParsing::parseInteger(key);
      if (!id || *id < std::numeric_limits<int>::min() || *id > std::numeric_limits<int>::max()) {
        continue;
      }
      vocabulary[static_cast<int>(*id)] = value.get<std::string>();
    }
    return vocabulary;
  }
  return std::nullopt;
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
