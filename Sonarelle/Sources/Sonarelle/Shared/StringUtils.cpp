#include "Shared/StringUtils.h"

#include <string>

#include "Foundation/UnicodeText.h"

namespace sonarelle::StringUtils {

namespace {

// The characters of `text`, each in its composed form, so equal strings mean equivalent characters.
std::vector<std::string> composedCharacters(std::string_view text) {
  std::vector<std::string> characters = platform::UnicodeText::characters(text);
  for (std::string& character : characters) character = platform::UnicodeText::nfc(character);
  return characters;
}

}  // namespace

int levenshteinDistance(std::string_view a, std::string_view b) {
  return levenshteinDistance(composedCharacters(a), composedCharacters(b));
}

}  // namespace sonarelle::StringUtils
