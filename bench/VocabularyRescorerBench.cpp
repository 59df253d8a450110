// vocabulary-rescorer-bench: the rescorer's text core at the sizes the passes meet.
//
//   - normalizeForSimilarity of both sides plus stringSimilarity per pair over 1,500 transcript
//     words × 1,000 terms, against a byte-wise ASCII reference (lower-casing, a two-row edit
//     distance) on the same ASCII input in the same run: the price of the Unicode-correct path;
//   - alignBaseWordsToUTF8Ranges on a 5,000-word punctuated transcript with many repeated words,
//     against a single forward scan of the same text.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.h"

namespace {

using Clock = std::chrono::steady_clock;
using sonarelle::VocabularyRescorer;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string randomWord(std::mt19937& engine, int minLength, int maxLength) {
  std::string word(minLength + engine() % (maxLength - minLength + 1), 'a');
  for (char& c : word) c = static_cast<char>((engine() % 2 ? 'a' : 'A') + engine() % 26);
  return word;
}

// The ASCII reference: lower-case, keep letters, digits, "'" and "-", then a two-row distance.
std::string asciiNormalize(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '\'' || lower == '-') {
      out += lower;
    }
  }
  return out;
}

float asciiSimilarity(const std::string& a, const std::string& b) {
  const std::size_t n = std::max(a.size(), b.size());
  if (n == 0) return 1.0f;
  std::vector<int> previous(b.size() + 1), row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    row[0] = static_cast<int>(i);
    for (std::size_t j = 1; j <= b.size(); ++j) {
      row[j] = std::min({previous[j] + 1, row[j - 1] + 1, previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    }
    std::swap(previous, row);
  }
  return 1.0f - static_cast<float>(previous[b.size()]) / static_cast<float>(n);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is printed, piped too
  std::mt19937 engine(9);
  std::vector<std::string> words, terms;
  for (int i = 0; i < 1500; ++i) words.push_back(randomWord(engine, 2, 10));
  for (int i = 0; i < 1000; ++i) terms.push_back(randomWord(engine, 4, 12));

  double checksum = 0, reference = 0;
  auto start = Clock::now();
  for (const std::string& word : words) {
    for (const std::string& term : terms) {
      checksum += VocabularyRescorer::stringSimilarity(VocabularyRescorer::normalizeForSimilarity(word),
                                                       VocabularyRescorer::normalizeForSimilarity(term));
    }
  }
  const double unicode = secondsSince(start);
  start = Clock::now();
  for (const std::string& word : words) {
    for (const std::string& term : terms) reference += asciiSimilarity(asciiNormalize(word), asciiNormalize(term));
  }
  const double ascii = secondsSince(start);
  std::printf("similarity of 1,500 words x 1,000 terms: %.2f s (%.2f us per pair); ASCII reference %.3f s; "
              "ratio %.1f; sums %s\n",
              unicode, unicode * 1e6 / 1.5e6, ascii, unicode / ascii,
              std::abs(checksum - reference) < 1e-3 * reference ? "agree" : "DIFFER");
  // The same words with one accented letter each take the full Unicode path.
  std::vector<std::string> accented = words;
  for (std::string& word : accented) word += "\u00e9";
  start = Clock::now();
  double accentedSum = 0;
  for (const std::string& word : accented) {
    for (const std::string& term : terms) {
      accentedSum += VocabularyRescorer::stringSimilarity(VocabularyRescorer::normalizeForSimilarity(word),
                                                          VocabularyRescorer::normalizeForSimilarity(term));
    }
  }
  const double full = secondsSince(start);
  std::printf("  with one non-ASCII letter per word (the Unicode path): %.2f s (%.2f us per pair), ratio %.1f "
              "to the ASCII reference (sum %.0f)\n",
              full, full * 1e6 / 1.5e6, full / ascii, accentedSum);

  // A transcript of few distinct words, punctuated.
  const std::vector<std::string> pool = {"the", "meeting", "went", "well,", "and", "the", "numbers", "were", "good."};
  std::string text;
  std::vector<std::string> transcript;
  for (int i = 0; i < 5000; ++i) {
    const std::string& word = pool[engine() % pool.size()];
    text += (i ? " " : "") + word;
    transcript.push_back(word);
  }
  start = Clock::now();
  const auto ranges = VocabularyRescorer::alignBaseWordsToUTF8Ranges(text, transcript);
  const double aligned = secondsSince(start);
  const auto placed = std::count_if(ranges.begin(), ranges.end(), [](const auto& r) { return r.has_value(); });
  start = Clock::now();
  std::size_t cursor = 0, found = 0;
  for (const std::string& word : transcript) {
    const std::size_t at = text.find(word, cursor);
    if (at == std::string::npos) break;
    cursor = at + word.size();
    ++found;
  }
  const double scan = secondsSince(start);
  std::printf("alignment of 5,000 words (%zu bytes): %.4f s, %ld ranges; single forward scan %.6f s "
              "(%zu words); ratio %.0f\n",
              text.size(), aligned, static_cast<long>(placed), scan, found, aligned / scan);
  return 0;
}
