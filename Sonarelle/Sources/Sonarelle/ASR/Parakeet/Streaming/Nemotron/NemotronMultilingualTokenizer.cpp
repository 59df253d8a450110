/*
 * Turns decoded ids into plain text and a language code, over pieces looked up in the wrapped base
 * tokenizer. decode sorts ids by membership in the tag set: a tag can only set the language, while
 * the other pieces build one string that the helpers then clean up. langTagTokenId goes the other
 * way, from a language code to its tag id.
 */
#include "ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.h"

#include "Foundation/UnicodeText.h"

namespace sonarelle {

namespace {

constexpr std::string_view kWordMarker = "\u2581";

std::string replacingWordMarkers(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t position = 0;
  while (true) {
    // A byte search is enough, since a UTF-8 marker cannot match inside another character; the
    // position then moves past all of its bytes.
    const std::size_t found = text.find(kWordMarker, position);
    if (found == std::string::npos) break;
    out.append(text, position, found - position).push_back(' ');
    position = found + kWordMarker.size();
  }
  out.append(text, position, std::string::npos);
  return out;
}

// Every run of two or more U+0020 becomes one.
std::string collapsingSpaces(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace

NemotronMultilingualTokenizer::NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath,
                                                             std::set<std::int64_t> langTagTokenIds)
    : base_(vocabPath), langTagTokenIds_(std::move(langTagTokenIds)) {}

NemotronMultilingualTokenizer::NemotronMultilingualTokenizer(Tokenizer base, std::set<std::int64_t> langTagTokenIds)
    : base_(std::move(base)), langTagTokenIds_(std::move(langTagTokenIds)) {}

NemotronMultilingualDecoded NemotronMultilingualTokenizer::decode(std::span<const int> ids) const {
  NemotronMultilingualDecoded decoded;
  std::string joined;
  for (const int id : ids) {
    // Testing for tags first keeps their pieces out of the text. A tag without a known piece
    // leaves the language open for a later one.
    if (langTagTokenIds_.count(id) > 0) {
      if (decoded.detectedLanguage) continue;
      if (const auto piece = base_.piece(id)) decoded.detectedLanguage = stripAngleBrackets(*piece);
      continue;
    }
    if (const auto piece = base_.piece(id)) joined.append(*piece);
  }
  // The pieces "▁Hello", "▁" and "▁world" join to " Hello  world" here, which trimming and
  // collapsing turn into "Hello world".
  const std::string spaced = replacingWordMarkers(joined);
  decoded.text = collapsingSpaces(
      platform::UnicodeText::trimmingCharacters(spaced, platform::UnicodeText::CharacterSet::whitespaces));
  return decoded;
}

std::optional<std::int64_t> NemotronMultilingualTokenizer::langTagTokenId(const std::string& language) const {
  std::string wanted = "<";
  wanted.append(language).append(">");
  for (const std::int64_t id : langTagTokenIds_) {
    // An unknown id yields no piece, which never equals the wanted text.
    if (base_.piece(id) == wanted) return id;
  }
  return std::nullopt;
}

std::string NemotronMultilingualTokenizer::stripAngleBrackets(const std::string& text) {
  if (text.size() >= 2 && text.front() == '<' && text.back() == '>') return text.substr(1, text.size() - 2);
  return text;
}

}  // namespace sonarelle
