#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/RescorerDetail.h"

#include <algorithm>
#include <limits>

#include "Foundation/UnicodeText.h"

namespace sonarelle::rescorer_detail {

namespace unicode = platform::UnicodeText;

bool isLetterOrDigit(const std::string& character) {
  const std::u32string scalars = unicode::unicodeScalars(character);
  if (scalars.empty()) return false;
  using C = unicode::GeneralCategory;
  switch (unicode::generalCategory(scalars.front())) {
    case C::uppercaseLetter: case C::lowercaseLetter: case C::titlecaseLetter:
    case C::modifierLetter: case C::otherLetter: case C::decimalNumber: case C::letterNumber:
    case C::otherNumber:
      return true;
    default:
      return false;
  }
}

std::string lettersAndDigits(const std::string& text) {
  std::string result;
  for (const std::string& character : unicode::characters(text)) {
    if (isLetterOrDigit(character)) result += character;
  }
  return result;
}

std::int64_t framesOf(double seconds, double frameDuration, double (*round)(double)) {
  const double frames = round(seconds / frameDuration);
  if (std::isnan(frames)) return 0;
  constexpr double kLimit = static_cast<double>(std::numeric_limits<int>::max());
  return static_cast<std::int64_t>(std::clamp(frames, -kLimit, kLimit));
}

}  // namespace sonarelle::rescorer_detail
