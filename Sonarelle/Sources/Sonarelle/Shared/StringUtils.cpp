/*
 * Prepares text for comparison by user-visible character and turns sub-word markers into spaces.
 */
#include "Shared/StringUtils.h"

#include <string>

#include "Foundation/UnicodeText.h"

namespace sonarelle::StringUtils {

std::vector<std::string> comparableCharacters(std::string_view text) {
  std::vector<std::string> characters = platform::UnicodeText::characters(text);
  for (std::string& character : characters) character = platform::UnicodeText::nfc(character);
  return characters;
}

int levenshteinDistance(std::string_view a, std::string_view b) {
  // Both arguments become vectors here, which selects the template overload instead of calling
  // this one again.
  return levenshteinDistance(comparableCharacters(a), comparableCharacters(b));
}

std::string wordMarkersAsSpaces(std::string_view text) {
  static constexpr std::string_view kWordMarker = "\u2581";
  std::string spaced;
  spaced.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // The marker is three bytes in UTF-8, so a match skips three and adds one space; other bytes
    // are copied unchanged.
    if (text.substr(i, kWordMarker.size()) == kWordMarker) {
      spaced += ' ';
      i += kWordMarker.size();
    } else {
      spaced += text[i++];
    }
  }
  return spaced;
}

}  // namespace sonarelle::StringUtils
