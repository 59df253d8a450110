// The sketch's ceiling never falls below the similarity it stands for, on ASCII, other scripts,
// composed against decomposed letters, and mixtures; and it is tight where the texts allow it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/SimilaritySketch.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.h"

namespace sonarelle {
namespace {

float ceilingOf(const std::string& a, const std::string& b) {
  return SimilaritySketch::ceiling(SimilaritySketch::of(a), SimilaritySketch::of(b));
}

TEST(SimilaritySketchTests, CeilingIsNeverBelowTheSimilarity) {
  // Pieces random texts are made of: letters in both cases, digits, a space, a hyphen, accented
  // letters composed and decomposed, Cyrillic, CJK, a carriage return and an emoji.
  const std::vector<std::string> pieces = {"a", "b", "e", "k", "A", "B", "E", "z", "1", " ", "-",
                                           "\u00e9", "e\u0301", "\u00c9", "\u0434", "\u0414", "\u4e2d",
                                           "\r", "\r\n", "\U0001F600", "ss", "\u00df"};
  std::mt19937 engine(7);
  const auto text = [&] {
    std::string out;
    const int length = static_cast<int>(engine() % 12);
    for (int i = 0; i < length; ++i) out += pieces[engine() % pieces.size()];
    return out;
  };
  for (int round = 0; round < 5000; ++round) {
    const std::string a = text();
    const std::string b = text();
    ASSERT_GE(ceilingOf(a, b), VocabularyRescorer::stringSimilarity(a, b)) << "'" << a << "' against '" << b << "'";
  }
}

TEST(SimilaritySketchTests, CeilingShowsWhatTheTextsCannotShare) {
  struct Case {
    std::string a, b;
    float ceiling;
  };
  const std::vector<Case> cases = {
      {"", "", 1.0f},
      {"kubernetes", "Kubernetes", 1.0f},  // case is not a difference
      {"listen", "silent", 1.0f},          // the same letters: only the distance tells them apart
      {"abcd", "abcdefgh", 0.5f},          // four characters more
      {"aaaa", "bbbb", 0.0f},              // nothing in common
      {"caf\u00e9", "cafe\u0301", 1.0f},   // composed and decomposed are one character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_FLOAT_EQ(ceilingOf(c.a, c.b), c.ceiling);
  }
}

}  // namespace
}  // namespace sonarelle
