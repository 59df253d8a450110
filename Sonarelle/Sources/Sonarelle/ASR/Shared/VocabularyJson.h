// VocabularyJson reads the "vocab.json" of the CTC and non-autoregressive recognisers, which
// holds the token pieces in one of two forms: a JSON array of strings (the piece at position i
// has id i), or a JSON object from decimal token ids to pieces (keys that are not decimal
// integers of the id range are skipped). Anything else is refused.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sonarelle::VocabularyJson {

using Vocabulary = std::unordered_map<int, std::string>;

// The largest vocabulary file any recogniser reads: far above any real one (25,055 pieces take
// well under 1 MB), low enough to refuse a file that is not one before it is read.
constexpr std::size_t kMaxVocabularyBytes = 64u << 20;

// parse reads either form; nothing for any other JSON (an array holding a non-string, an
// object with a non-string value, a number) and for text that is not JSON or nests too deeply.
std::optional<Vocabulary> parse(std::string_view text);

// read parses `file` (a regular file of at most kMaxVocabularyBytes). A read failure throws the file system's
// error unchanged; contents that `parse` refuses throw ASRError.processingFailed "Failed to parse
// vocab.json (expected array or dict)".
Vocabulary read(const std::filesystem::path& file);

}  // namespace sonarelle::VocabularyJson
