/*
 * Supplies the punctuation tables and the small calculations that go with the constants. Both
 * tables are function-local statics, so they are built at the first call and callers share one
 * unchanging copy.
 */
#include "Shared/ASRConstants.h"

#include <cmath>

#include "Foundation/UnicodeText.h"

namespace sonarelle::ASRConstants {

const std::vector<int>& punctuationTokens() {
  static const std::vector<int> tokens = {7883, 7956, 8020};
  return tokens;
}

const std::set<std::string>& sentenceFinalPunctuation() {
  static const std::set<std::string> marks = {".", "?", "!", "\u3002", "\uFF1F", "\uFF01"};
  return marks;
}

int calculateEncoderFrames(long long samples) {
  return static_cast<int>(std::ceil(static_cast<double>(samples) / samplesPerEncoderFrame));
}

int minimumRequiredSamples(int sampleRate) {
  return static_cast<int>(static_cast<double>(sampleRate) * minimumAudioDurationSeconds);
}

std::set<int> punctuationTokenIds(const std::unordered_map<int, std::string>& vocabulary) {
  std::set<int> ids;
  for (const auto& [id, text] : vocabulary) {
    std::string_view rest = text;
    // Only one leading marker goes, so "▁." matches and "▁▁." does not.
    if (rest.starts_with(sentencePieceWordBoundary) || rest.starts_with(' ')) {
      const auto characters = platform::UnicodeText::characters(rest);
      rest.remove_prefix(characters.front().size());
    }
    if (sentenceFinalPunctuation().contains(std::string(rest))) ids.insert(id);
  }
  return ids;
}

}  // namespace sonarelle::ASRConstants
