// CharacterText holds the text tests the meeting parsers make on accessibility strings, with the
// platform's string semantics: texts are sequences of characters (extended grapheme clusters)
// compared for canonical equivalence, so a literal matches only whole characters ("View "
// does not start "View \u0301…", whose space carries an accent). Arguments are UTF-8; an
// ill-formed sequence reads as U+FFFD.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sablewick::CharacterText {

// `text` without white space and line breaks at either end.
std::string trimmed(std::string_view text);

bool hasPrefix(std::string_view text, std::string_view prefix);
bool hasSuffix(std::string_view text, std::string_view suffix);
bool contains(std::string_view text, std::string_view part);

// The first `count` characters of `text` (all of them when it has fewer).
std::string prefix(std::string_view text, size_t count);
// `text` without its first or last `count` characters; empty when it has no more than `count`.
std::string droppingFirst(std::string_view text, size_t count);
std::string droppingLast(std::string_view text, size_t count);

// The character index at which `part` first occurs in `text`, letter case ignored.
std::optional<size_t> firstIndexIgnoringCase(std::string_view text, std::string_view part);
// The character index at which `part` last occurs in `text`.
std::optional<size_t> lastIndex(std::string_view text, std::string_view part);

// The pieces of `text` between occurrences of `separator`, empty pieces kept.
std::vector<std::string> components(std::string_view text, std::string_view separator);

// `text` split at every white-space character, empty pieces dropped.
std::vector<std::string> wordsSeparatedByWhiteSpace(std::string_view text);

}  // namespace sablewick::CharacterText
