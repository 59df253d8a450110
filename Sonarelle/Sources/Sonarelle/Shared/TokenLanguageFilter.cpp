/*
 * Maps language codes to writing systems through one constant table, and picks the strongest token
 * candidate whose text fits a writing system. A candidate's text is looked up in the vocabulary,
 * stripped of word-boundary markers and tested scalar by scalar against fixed code point ranges.
 * The winner's probability is then computed over the unfiltered candidates, so it shows how
 * strongly the decoder favoured that token before the restriction. There is no mutable shared
 * state.
 */
#include "Shared/TokenLanguageFilter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Foundation/UnicodeText.h"

namespace sonarelle {

namespace {

struct Range {
  char32_t first;
  char32_t last;
};

struct LanguageEntry {
  Language language;
  std::string_view rawValue;
  Script script;
};

// entry() uses the enum value as an index here, so the rows must stay in the order of the Language
// enumerators; a row out of place would give a language another one's code and script.
constexpr LanguageEntry kLanguages[] = {
    {Language::english, "en", Script::latin},       {Language::spanish, "es", Script::latin},
    {Language::french, "fr", Script::latin},        {Language::german, "de", Script::latin},
    {Language::italian, "it", Script::latin},       {Language::portuguese, "pt", Script::latin},
    {Language::romanian, "ro", Script::latin},      {Language::dutch, "nl", Script::latin},
    {Language::danish, "da", Script::latin},        {Language::swedish, "sv", Script::latin},
    {Language::finnish, "fi", Script::latin},       {Language::hungarian, "hu", Script::latin},
    {Language::estonian, "et", Script::latin},      {Language::latvian, "lv", Script::latin},
    {Language::lithuanian, "lt", Script::latin},    {Language::maltese, "mt", Script::latin},
    {Language::polish, "pl", Script::latin},        {Language::czech, "cs", Script::latin},
    {Language::slovak, "sk", Script::latin},        {Language::slovenian, "sl", Script::latin},
    {Language::croatian, "hr", Script::latin},      {Language::bosnian, "bs", Script::latin},
    {Language::russian, "ru", Script::cyrillic},    {Language::ukrainian, "uk", Script::cyrillic},
    {Language::belarusian, "be", Script::cyrillic}, {Language::bulgarian, "bg", Script::cyrillic},
    {Language::serbian, "sr", Script::cyrillic},    {Language::greek, "el", Script::greek},
};

constexpr Range kLatin[] = {{0x20, 0x7F}, {0xA0, 0x24F}, {0x300, 0x36F}, {0x1E00, 0x1EFF}};
// The gaps 0x41–0x5A and 0x61–0x7A are the ASCII letters. Leaving them out is what makes a Latin
// word fail for Cyrillic and, with the same gaps below, for Greek.
constexpr Range kCyrillic[] = {{0x20, 0x40}, {0x5B, 0x60}, {0x7B, 0x7F}, {0x400, 0x4FF}};
constexpr Range kGreek[] = {{0x20, 0x40}, {0x5B, 0x60}, {0x7B, 0x7F}, {0x300, 0x3FF}, {0x1F00, 0x1FFF}};

template <std::size_t N>
bool inRanges(char32_t scalar, const Range (&ranges)[N]) {
  for (const Range& range : ranges) {
    if (scalar >= range.first && scalar <= range.last) return true;
  }
  return false;
}

bool allowed(char32_t scalar, Script script) {
  switch (script) {
    case Script::latin: return inRanges(scalar, kLatin);
    case Script::cyrillic: return inRanges(scalar, kCyrillic);
    case Script::greek: return inRanges(scalar, kGreek);
  }
  return false;
}

// Compares bytes, which works because the marker's UTF-8 sequence cannot begin in the middle of
// another character. Near the end substr returns fewer bytes than the marker has, so the
// comparison fails and the bytes are copied.
std::string withoutWordBoundaries(const std::string& text) {
  constexpr std::string_view kMarker = "\u2581";
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (std::string_view(text).substr(i, kMarker.size()) == kMarker) {
      i += kMarker.size();
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

const LanguageEntry& entry(Language language) { return kLanguages[static_cast<int>(language)]; }

}  // namespace

namespace LanguageInfo {

const std::vector<Language>& allCases() {
  static const std::vector<Language> cases = [] {
    std::vector<Language> all;
    for (const LanguageEntry& e : kLanguages) all.push_back(e.language);
    return all;
  }();
  return cases;
}

std::string_view rawValue(Language language) { return entry(language).rawValue; }

std::optional<Language> fromRawValue(std::string_view rawValue) {
  for (const LanguageEntry& e : kLanguages) {
    if (e.rawValue == rawValue) return e.language;
  }
  return std::nullopt;
}

Script script(Language language) { return entry(language).script; }

}  // namespace LanguageInfo

// The ranges all start at 0x20 or above, so a newline or tab makes the text fail for every script.
bool TokenLanguageFilter::matches(std::string_view text, Script script) {
  for (char32_t scalar : platform::UnicodeText::unicodeScalars(text)) {
    if (!allowed(scalar, script)) return false;
  }
  return true;
}

std::optional<TokenLanguageFilter::Candidate> TokenLanguageFilter::filterTopK(
    const std::vector<int>& topKIds, const std::vector<float>& topKLogits,
    const std::unordered_map<int, std::string>& vocabulary, Script preferredScript) {
  const std::size_t n = std::min(topKIds.size(), topKLogits.size());
  if (n == 0) return std::nullopt;

  std::optional<std::size_t> kept;
  for (std::size_t j = 0; j < n; ++j) {
    if (vocabulary.empty()) continue;
    const auto text = vocabulary.find(topKIds[j]);
    if (text == vocabulary.end()) continue;
    const std::string piece = withoutWordBoundaries(text->second);
    // A token made only of markers becomes empty here and is accepted, since it carries no letters
    // of a wrong script.
    if (!piece.empty() && !matches(piece, preferredScript)) continue;
    if (!kept || topKLogits[j] > topKLogits[*kept]) kept = j;
  }
  if (!kept) return std::nullopt;

  const int tokenId = topKIds[*kept];
  // The maximum covers rejected candidates too. Subtracting it keeps each exponent at or below
  // zero, so exp cannot overflow. With logits 2, 1, 0 and only the second accepted, the sum is 1 +
  // 0.368 + 0.135 = 1.503 and the probability 0.368 / 1.503 = 0.245.
  float maximum = -std::numeric_limits<float>::infinity();
  for (std::size_t j = 0; j < n; ++j) {
    if (!std::isnan(topKLogits[j]) && topKLogits[j] > maximum) maximum = topKLogits[j];
  }
  if (!std::isfinite(maximum)) return Candidate{tokenId, 0};
  float sum = 0;
  for (std::size_t j = 0; j < n; ++j) sum += std::exp(topKLogits[j] - maximum);
  // Written as a negation so that a NaN sum, which a single NaN logit causes, also ends here with
  // probability 0.
  if (!(sum > 0)) return Candidate{tokenId, 0};
  const float probability = std::exp(topKLogits[*kept] - maximum) / sum;
  if (std::isnan(probability)) return Candidate{tokenId, 0};
  return Candidate{tokenId, std::min(probability, 1.0f)};
}

}  // namespace sonarelle
