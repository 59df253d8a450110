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
  return levenshteinDistance(comparableCharacters(a), comparableCharacters(b));
}

}  // namespace sonarelle::StringUtils
