#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/SimilaritySketch.h"

#include <algorithm>
#include <functional>
#include <string>

#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/RescorerDetail.h"
#include "Foundation/UnicodeText.h"
#include "Shared/StringUtils.h"

namespace sonarelle {

namespace {

// A character's class: an ASCII one by its lower case, any other by its hash. stringSimilarity
// compares plain ASCII text byte by byte and other text by composed characters; both count an
// ASCII character as the same one, so either way equal characters share a class.
std::size_t classOf(unsigned char asciiLowerCase) { return asciiLowerCase % 32; }
std::size_t classOf(const std::string& character) {
  if (character.size() == 1) return classOf(static_cast<unsigned char>(character[0]));
  return std::hash<std::string>{}(character) % 32;
}

void count(SimilaritySketch& sketch, std::size_t characterClass) {
  std::uint8_t& slot = sketch.counts[characterClass];
  if (slot < 255) ++slot;
}

}  // namespace

SimilaritySketch SimilaritySketch::of(std::string_view text) {
  SimilaritySketch sketch;
  if (rescorer_detail::isPlainASCII(text)) {
    sketch.length = text.size();
    for (const char c : text) {
      count(sketch, classOf(static_cast<unsigned char>(rescorer_detail::asciiLower(c))));
    }
    return sketch;
  }
  const std::vector<std::string> characters =
      StringUtils::comparableCharacters(platform::UnicodeText::lowercased(text));
  sketch.length = characters.size();
  for (const std::string& character : characters) count(sketch, classOf(character));
  return sketch;
}

float SimilaritySketch::ceiling(const SimilaritySketch& a, const SimilaritySketch& b) {
  const std::size_t longer = std::max(a.length, b.length);
  if (longer < 1) return 1.0f;
  // The larger of the two texts' surpluses over the other, from the sum of the differences and
  // the difference of the sums, in one loop the compiler vectorises.
  int differences = 0;
  int surplus = 0;
  for (std::size_t i = 0; i < a.counts.size(); ++i) {
    const int difference = static_cast<int>(a.counts[i]) - static_cast<int>(b.counts[i]);
    differences += difference < 0 ? -difference : difference;
    surplus += difference;
  }
  const int beyond = (differences + (surplus < 0 ? -surplus : surplus)) / 2;
  const std::size_t lengths = a.length > b.length ? a.length - b.length : b.length - a.length;
  const auto distance = std::max<std::size_t>(lengths, static_cast<std::size_t>(beyond));
  // The same arithmetic as the similarity, so that a distance at least as large gives at most this.
  return 1.0f - static_cast<float>(distance) / static_cast<float>(longer);
}

}  // namespace sonarelle
