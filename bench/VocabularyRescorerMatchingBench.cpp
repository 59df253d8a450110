// vocabulary-rescorer-matching-bench: the rescorer's per-candidate work at the sizes the passes
// meet.
//
//   - findCandidateTermsForWord over a 1,500-word transcript (each word with its next three
//     words) against 100, 1,000 and 10,000 terms: the scan of every term against the search of a
//     term index (cap 3) in the same run. Their candidate lists differ by design (the scan
//     compares normalised forms, the index lower-cased texts), so only time is compared. The scan
//     of 10,000 terms runs on the first 150 words; figures are per word.
//   - evaluateCTCMatch per candidate, a 4 s span (50 frames of 80 ms plus the margin) in 60 s of
//     log-probabilities over 1,025 classes.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyRescorer.h"
#include "CtcFixtureModels.h"

namespace {

using Clock = std::chrono::steady_clock;
using sonarelle::VocabularyRescorer;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string randomWord(std::mt19937& engine, int minLength, int maxLength) {
  std::string word(minLength + engine() % (maxLength - minLength + 1), 'a');
  for (char& c : word) c = static_cast<char>('a' + engine() % 26);
  return word;
}

VocabularyRescorer makeRescorer(std::vector<sonarelle::CustomVocabularyTerm> terms, bool index,
                                std::shared_ptr<const sonarelle::CtcTokenizer> tokenizer = nullptr) {
  std::shared_ptr<const sonarelle::BKTree> tree;
  if (index) tree = std::make_shared<const sonarelle::BKTree>(terms);
  return VocabularyRescorer(sonarelle::CtcKeywordSpotter(sonarelle::CtcModels{}, 1024),
                            sonarelle::CustomVocabularyContext{std::move(terms), 0.5f, -12.0f, 0.52f, 0.54f, 3},
                            std::move(tokenizer), false, index, std::move(tree), 3, VocabularyRescorer::Config{});
}

// Seconds per word and the number of candidates found.
std::pair<double, std::size_t> matchAll(const VocabularyRescorer& rescorer, const std::vector<std::string>& words,
                                        std::size_t count) {
  std::size_t found = 0;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<std::string> adjacent;
    for (std::size_t j = i + 1; j < words.size() && j <= i + 3; ++j) adjacent.push_back(words[j]);
    found += rescorer.findCandidateTermsForWord(words[i], adjacent, 0.52f, 0.5f).size();
  }
  return {secondsSince(start) / static_cast<double>(count), found};
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is printed, piped too
  std::mt19937 engine(29);
  std::vector<std::string> words;
  for (int i = 0; i < 1500; ++i) words.push_back(randomWord(engine, 2, 10));

  std::printf("candidate matching, 1,500 words, per word\n");
  std::printf("%8s %14s %14s %8s %12s %12s\n", "terms", "scan", "index", "ratio", "scan cands", "index cands");
  for (const int termCount : {100, 1000, 10000}) {
    std::vector<sonarelle::CustomVocabularyTerm> terms;
    for (int i = 0; i < termCount; ++i) {
      std::string text = randomWord(engine, 4, 12);
      if (i % 5 == 0) {
        text += ' ';
        text += randomWord(engine, 3, 8);
      }
      terms.emplace_back(text, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    }
    const VocabularyRescorer scan = makeRescorer(terms, false);
    const VocabularyRescorer index = makeRescorer(terms, true);
    const std::size_t scanned = termCount >= 10000 ? 150 : words.size();
    const auto [scanTime, scanFound] = matchAll(scan, words, scanned);
    const auto [indexTime, indexFound] = matchAll(index, words, words.size());
    std::printf("%8d %11.1f us %11.1f us %7.1fx %12zu %12zu\n", termCount, scanTime * 1e6, indexTime * 1e6,
                scanTime / indexTime, scanFound, indexFound);
  }

  // evaluateCTCMatch on the fixture tokenizer's pieces, in a 1,025-class matrix.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("rescorer-bench-" + std::to_string(engine()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "tokenizer.json") << sonarelle::testing::ctcFixtureTokenizerJson();
  const std::shared_ptr<const sonarelle::CtcTokenizer> tokenizer = sonarelle::CtcTokenizer::load(folder);
  std::filesystem::remove_all(folder);
  const VocabularyRescorer rescorer = makeRescorer({}, false, tokenizer);

  constexpr double kFrame = 0.08;
  std::vector<std::vector<float>> logProbs(750, std::vector<float>(1025));
  std::normal_distribution<float> noise(-8.0f, 2.0f);
  for (auto& row : logProbs) {
    for (float& value : row) value = noise(engine);
    row[1024] = -0.2f;
  }
  std::vector<VocabularyRescorer::WordTiming> timings;
  for (int i = 0; i < 40; ++i) timings.push_back({"kelsa", 0.1 * i + 10.0, 0.1 * i + 10.09, std::nullopt, std::nullopt});
  VocabularyRescorer::CTCMatchCandidate candidate;
  candidate.originalPhrase = "kelsa orca tern";
  candidate.vocabTerm = "kelso orca";
  candidate.vocabTokens = tokenizer->encode("kelso orca");
  candidate.similarity = 0.8f;
  candidate.spanLength = 3;
  candidate.spanIndices = {0, 1, 2};
  candidate.spanStartTime = 10.0;
  candidate.spanEndTime = 14.0;
  const auto spans = VocabularyRescorer::recognizedVocabularySpans(timings, {});
  constexpr int kRuns = 2000;
  int replaced = 0;
  const auto start = Clock::now();
  for (int i = 0; i < kRuns; ++i) {
    replaced += rescorer.evaluateCTCMatch(candidate, timings, spans, logProbs, kFrame, 3.0f, 0.1).shouldReplace;
  }
  const double perCandidate = secondsSince(start) / kRuns;
  std::printf("\nevaluateCTCMatch, 4 s span of 1,025 classes: %.1f us per candidate (%d of %d replaced)\n",
              perCandidate * 1e6, replaced, kRuns);
  return 0;
}
