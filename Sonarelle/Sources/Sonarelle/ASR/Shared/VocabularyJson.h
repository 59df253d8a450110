// VocabularyJson reads the "vocab.json" of the CTC and non-autoregressive recognisers, which
// holds the token pieces in one of two forms: a JSON array of strings (the piece at position i
// has id i), or a JSON object from decimal token ids to pieces (keys that are not decimal
// integers of the id range are skipped). Anything else is refused; the keyword spotter's models
// are read more strictly.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sonarelle::VocabularyJson {

using Vocabulary = std::unordered_map<int, std::string>;

// The largest vocabulary file any recogniser reads: far above any real one (the largest take
// well under 1 MB), low enough to refuse a file that is not one before it is read.
constexpr std::size_t kMaxVocabularyBytes = 64u << 20;

enum class Strictness {
  eitherForm,
  // The keyword spotter's: only the object form, and at least one piece under an id (an empty
  // vocabulary would make class 0 the blank and spot plausible nonsense).
  nonEmptyObject,
};

// Why a text is no vocabulary: it is not JSON (or nests too deeply to be read), or it is JSON of
// another form than the strictness allows.
enum class Refusal { notJson, unexpectedForm };

struct Parsed {
  std::optional<Vocabulary> vocabulary;  // none when refused
  Refusal refusal = Refusal::notJson;    // meaningful only without a vocabulary
};

// parseWithRefusal reads the forms `strictness` allows and says why it refuses anything else (an
// array holding a non-string, an object with a non-string value, a number, and so on), so that
// each caller words its own error.
Parsed parseWithRefusal(std::string_view text, Strictness strictness);

// parse reads either form; nothing for any other JSON and for text that is not JSON or nests too
// deeply.
std::optional<Vocabulary> parse(std::string_view text);

// read parses `file` (a regular file of at most kMaxVocabularyBytes). A read failure throws the
// file system's error unchanged; contents that `parse` refuses throw ASRError.processingFailed
// "Failed to parse vocab.json (expected array or dict)".
Vocabulary read(const std::filesystem::path& file);

}  // namespace sonarelle::VocabularyJson
