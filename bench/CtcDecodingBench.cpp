// Measures the CTC decoders, the ARPA loader and the term index on inputs of realistic size:
//   - prefix beam search (beam 8, 8 candidates) over one hour of 80 ms frames (45,000 × 1,025
//     classes of peaked log-probabilities spelling words of the model's vocabulary), without and
//     with an ARPA model of 50,000 unigrams and 500,000 bigrams: real-time factor, greedy decoding
//     of the same frames as the floor, and the ratio to the plain-written algorithm (ordered map
//     of prefixes, a full sort of every id for each hypothesis) on the first `sliceFrames`
//     frames, whose quadratic cost rules out the whole hour; both must give the same text;
//   - loading that ARPA file: MB/s against std::getline and strtof filling the same maps;
//   - BK-tree search over 10,000 and 100,000 terms at radius 1 to 3 against a linear scan of
//     the texts, and against one over pre-split characters; all must find the same terms.
//   CtcDecodingBench [runs = 3] [sliceFrames = 3000] [part = all | load | decode | index]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.h"
#include "ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree.h"
#include "Foundation/UnicodeText.h"
#include "LiteralCtcBeamSearch.h"
#include "Shared/AppLogger.h"
#include "Shared/StringUtils.h"

namespace {

namespace fs = std::filesystem;
using sonarelle::ARPALanguageModel;
using Clock = std::chrono::steady_clock;
using Frames = std::vector<std::vector<float>>;
using Vocabulary = std::unordered_map<int, std::string>;

// 1024 pieces with ids 0 to 1023, and the blank as the last class.
constexpr int kClasses = 1025;
constexpr int kBlank = 1024;
constexpr int kWordStarts = 320;  // ids below this start words
// At 0.08 s a frame this is 3600 s of audio.
constexpr int kFrames = 45'000;
constexpr double kFrameSeconds = 0.08;
// Language-model weight and word bonus (natural-log units), the best of a small sweep here.
constexpr float kLmWeight = 0.2f;
constexpr float kWordBonus = 1.0f;

// Gives 0 when the file can't be opened or parsed, as on a system without /proc.
double loadAverage() {
  double one = 0;
  if (FILE* file = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(file, "%lf", &one) != 1) one = 0;
    std::fclose(file);
  }
  return one;
}

// The median of `runs` timings of `work`, in seconds.
double median(int runs, const std::function<void()>& work) {
  std::vector<double> seconds;
  for (int run = 0; run < runs; ++run) {
    const auto start = Clock::now();
    // Called once per run, so work has to overwrite or clear its results rather than add to them.
    work();
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(seconds.begin(), seconds.end());
  // An even number of runs takes the upper of the two middle values: of 4, the third smallest.
  // There has to be at least one run, which main ensures for its argument.
  return seconds[seconds.size() / 2];
}

// Gives each id below 1024 its own text. The first two letters encode id % 70 and the third the
// group of 70: 0 is "ba", 69 is "zu" and 70 is "bad". From 980 on the third letter wraps back to
// "b", which the groups below never use, and a fourth letter follows: 980 is "baba".
std::string syllable(int id) {
  static const char* const consonants = "bdfgklmnprstvz";
  static const char* const vowels = "aeiou";
  std::string text(1, consonants[id % 14]);
  text += vowels[(id / 14) % 5];
  if (id >= 70) text += consonants[(id / 70) % 14];
  if (id >= 980) text += vowels[id % 5];
  return text;
}

Vocabulary pieces() {
  Vocabulary vocabulary;
  for (int id = 0; id < kBlank; ++id) {
    // Id 0 becomes the marker U+2581 plus "ba", while 320, the first id without a marker, is plain
    // "vik". The blank gets no entry.
    vocabulary[id] = id < kWordStarts ? "\u2581" + syllable(id) : syllable(id);
  }
  return vocabulary;
}

// Two parallel lists: a word's index serves as its number in the successor lists too.
struct Lexicon {
  std::vector<std::vector<int>> spellings;  // word -> piece ids
  std::vector<std::string> words;
};

// Draws words of one to three pieces until `count` different ones exist. Just 320 single-piece
// words are possible, so large lexicons rest on the longer spellings.
Lexicon makeLexicon(std::mt19937& generator, const Vocabulary& vocabulary, std::size_t count) {
  std::uniform_int_distribution<int> start(0, kWordStarts - 1);
  std::uniform_int_distribution<int> rest(kWordStarts, kBlank - 1);
  std::uniform_int_distribution<int> length(0, 2);
  std::set<std::string> seen;
  Lexicon lexicon;
  while (lexicon.words.size() < count) {
    // Starting with an id below kWordStarts puts exactly one marker in the word, at its front.
    std::vector<int> spelling = {start(generator)};
    for (int i = length(generator); i > 0; --i) spelling.push_back(rest(generator));
    std::string word;
    for (const int id : spelling) word += vocabulary.at(id);
    // U+2581 takes three bytes in UTF-8, and substr counts bytes.
    word = word.substr(3);  // without the marker
    // Different piece sequences can join to the same text; keeping the first gives each word one
    // spelling and one unigram line.
    if (!seen.insert(word).second) continue;
    lexicon.spellings.push_back(spelling);
    lexicon.words.push_back(word);
  }
  return lexicon;
}

// The ARPA text of `lexicon` with `bigrams` random word pairs, and the pairs' successor lists.
std::string arpaText(std::mt19937& generator, const Lexicon& lexicon, std::size_t bigrams,
                     std::vector<std::vector<int>>& successors) {
  std::uniform_real_distribution<float> logProb(-6.0f, -1.0f);
  std::uniform_int_distribution<int> word(0, static_cast<int>(lexicon.words.size()) - 1);
  char number[32];
  // The counts in the header have to match the lines that follow. The loops below ensure that: one
  // unigram line per word, and bigram lines until `bigrams` distinct pairs exist.
  std::string text = "\\data\\\nngram 1=" + std::to_string(lexicon.words.size()) +
                     "\nngram 2=" + std::to_string(bigrams) + "\n\n\\1-grams:\n";
  for (const std::string& entry : lexicon.words) {
    std::snprintf(number, sizeof number, "%.4f", logProb(generator));
    text += number;
    text += '\t' + entry + '\t';
    // Divided by 5, the back-off weight lies between -1.2 and -0.2. As in any ARPA file, the
    // numbers are base-10 logarithms.
    std::snprintf(number, sizeof number, "%.4f", logProb(generator) / 5);
    text += number;
    text += '\n';
  }
  text += "\n\\2-grams:\n";
  successors.assign(lexicon.words.size(), {});
  std::set<std::pair<int, int>> pairs;
  // Repeated pairs are drawn again, so the loop needs `bigrams` to be no more than the square of
  // the word count; 500,000 out of 2.5 billion leaves few repeats.
  while (pairs.size() < bigrams) {
    const int previous = word(generator);
    const int next = word(generator);
    if (!pairs.emplace(previous, next).second) continue;
    // Recorded by word index so that spokenFrames can walk the same pairs the model knows.
    successors[static_cast<std::size_t>(previous)].push_back(next);
    // Between -2 and -0.33, mostly above the unigram range of -6 to -1, so the model tends to
    // favour listed pairs. No back-off follows, as bigrams are the highest order here.
    std::snprintf(number, sizeof number, "%.4f", logProb(generator) / 3);
    text += number;
    text += '\t' + lexicon.words[static_cast<std::size_t>(previous)] + '\t' +
            lexicon.words[static_cast<std::size_t>(next)] + '\n';
  }
  return text + "\n\\end\\\n";
}

// Frames that spell a word sequence walked along the bigrams: each piece peaks for one or two
// frames, blanks between words and now and then between pieces, with a rival id in a fifth of
// the frames (sometimes ahead of the right one, which the model can mend) and noise everywhere.
Frames spokenFrames(std::mt19937& generator, const Lexicon& lexicon,
                    const std::vector<std::vector<int>>& successors, std::string& transcript) {
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  std::uniform_int_distribution<int> anyId(0, kClasses - 1);
  std::uniform_int_distribution<int> anyWord(0, static_cast<int>(lexicon.words.size()) - 1);
  // The intended class of each frame, planned in full before any probabilities are made.
  std::vector<int> targets;
  int word = anyWord(generator);
  while (targets.size() < kFrames) {
    if (!transcript.empty()) transcript += ' ';
    transcript += lexicon.words[static_cast<std::size_t>(word)];
    for (const int piece : lexicon.spellings[static_cast<std::size_t>(word)]) {
      // CTC merges repeats of a class in neighbouring frames, so a piece held for two frames still
      // reads as one.
      const int repeats = uniform(generator) < 0.5f ? 1 : 2;
      for (int r = 0; r < repeats; ++r) targets.push_back(piece);
      if (uniform(generator) < 0.3f) targets.push_back(kBlank);
    }
    // One to three blanks after each word.
    for (int gap = 1 + static_cast<int>(uniform(generator) * 3); gap > 0; --gap) {
      targets.push_back(kBlank);
    }
    const auto& next = successors[static_cast<std::size_t>(word)];
    // Follows a listed bigram about 70% of the time and otherwise jumps to any word, so unseen
    // pairs occur and back-off gets used. The remainder keeps the index in range if the product
    // rounds up to the list's size.
    word = !next.empty() && uniform(generator) < 0.7f
               ? next[static_cast<std::size_t>(uniform(generator) * next.size()) % next.size()]
               : anyWord(generator);
  }
  // Whole words were added until the frames were filled, so this trims the overhang. The
  // transcript keeps the last word complete, which can cost a word or so in the error rate.
  targets.resize(kFrames);

  Frames frames(kFrames, std::vector<float>(kClasses));
  std::vector<float> weights(kClasses);
  for (std::size_t t = 0; t < targets.size(); ++t) {
    float sum = 0;
    for (float& weight : weights) {
      // Averages 0.01 over 1025 classes, so noise adds about 10 to the sum. A peak of 10 without a
      // rival then gets a probability near one half.
      weight = uniform(generator) * 0.02f;
      sum += weight;
    }
    const float peak = 2.0f + 30.0f * uniform(generator);
    weights[static_cast<std::size_t>(targets[t])] += peak;
    sum += peak;
    if (uniform(generator) < 0.2f) {
      // 0.3 to 1.3 times the peak: beyond 1 the rival wins, which is roughly 30% of the rivals and
      // 6% of the frames. It may fall on the blank, or on the target itself.
      const float rival = peak * (0.3f + 1.0f * uniform(generator));
      weights[static_cast<std::size_t>(anyId(generator))] += rival;
      sum += rival;
    }
    // sum includes the noise, the peak and any rival, so each frame's probabilities add up to 1
    // before the logarithm.
    for (int v = 0; v < kClasses; ++v)
      frames[t][static_cast<std::size_t>(v)] = std::log(weights[v] / sum);
  }
  return frames;
}

std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < text.size()) {
    // When no space is left, find returns npos and min turns it into the text's end, so the last
    // word is still taken.
    const std::size_t space = std::min(text.find(' ', start), text.size());
    // Drops the empty pieces that leading or doubled spaces leave: " a  b" gives "a" and "b".
    if (space > start) words.push_back(text.substr(start, space - start));
    start = space + 1;
  }
  return words;
}

// Word error rate of `text` against the spoken words, in percent.
double wordErrorRate(const std::string& text, const std::vector<std::string>& truth) {
  // Distance in whole words: 3 edits against 200 spoken words give 1.5. Extra words count as well,
  // so the rate can go over 100.
  return 100.0 * sonarelle::StringUtils::levenshteinDistance(wordsOf(text), truth) /
         static_cast<double>(truth.size());
}

// std::getline and strtof into the same maps, without the checks of the real reader.
ARPALanguageModel referenceLoad(const fs::path& path) {
  ARPALanguageModel model;
  std::ifstream input(path);
  std::string line;
  std::string section;
  std::vector<std::string> fields;
  while (std::getline(input, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The data and end markers also begin with a backslash, so both have to be handled before the
    // general section test below.
    if (line.empty() || line.starts_with("\\data\\")) continue;
    if (line == "\\end\\") break;
    if (line[0] == '\\') {
      section = line;
      continue;
    }
    if (line.starts_with("ngram ")) continue;
    fields.clear();
    std::size_t start = 0;
    // Cuts at each tab; what follows the last tab is added after the loop, so fields has at least
    // one entry.
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      fields.push_back(line.substr(start, tab - start));
    }
    fields.push_back(line.substr(start));
    // The file holds base-10 logarithms, while the models compared here keep natural ones.
    const float p = std::strtof(fields[0].c_str(), nullptr) * ARPALanguageModel::log10ToNat;
    // A missing weight counts as 0, which in logarithms means no penalty.
    const auto backoff = [&](std::size_t i) {
      return fields.size() > i
                 ? std::strtof(fields[i].c_str(), nullptr) * ARPALanguageModel::log10ToNat
                 : 0.0f;
    };
    if (section == "\\1-grams:" && fields.size() >= 2) {
      model.unigrams[fields[1]] = {p, backoff(2)};
    } else if (section == "\\2-grams:" && fields.size() >= 3) {
      // Keyed by the context word, then by the word after it. In "-1.5, ba, du" the context is
      // "ba", and the line has no fourth field, so the back-off is 0.
      model.bigrams[fields[1]][fields[2]] = {p, backoff(3)};
    }
  }
  return model;
}

void benchmarkDecoding(int runs, std::size_t sliceFrames, const fs::path& arpaPath,
                       std::mt19937& generator, const Lexicon& lexicon,
                       const std::vector<std::vector<int>>& successors,
                       const Vocabulary& vocabulary) {
  std::string transcript;
  // Draws from the shared generator, so running this part changes the random terms a later
  // benchmarkTermIndex gets.
  const Frames frames = spokenFrames(generator, lexicon, successors, transcript);
  const std::vector<std::string> truth = wordsOf(transcript);
  const ARPALanguageModel model = ARPALanguageModel::load(arpaPath);
  // A copy of the opening frames. sliceFrames must not exceed the number of frames, which main
  // ensures by clamping it.
  const Frames slice(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(sliceFrames));
  const double audioSeconds = kFrames * kFrameSeconds;

  std::printf(
      "\nCTC decoding: %d frames x %d classes (%.0f s of audio), beam 8, 8 candidates, "
      "median of %d\n",
      kFrames, kClasses, audioSeconds, runs);
  std::string greedy;
  // Each run overwrites the text, and the last one is scored. Decoding 3600 s in 36 ms would print
  // as an RTF of 1.00e-05.
  const double greedySeconds =
      median(runs, [&] { greedy = sonarelle::ctcGreedyDecode(frames, vocabulary, kBlank); });
  std::printf("  %-28s %9.1f ms   RTF %.2e                 WER %5.1f %%\n", "greedy",
              greedySeconds * 1e3, greedySeconds / audioSeconds, wordErrorRate(greedy, truth));

  // The cast gives both list entries the same pointer type, which the braced list needs. The null
  // entry runs the search without a model.
  for (const ARPALanguageModel* lm : {static_cast<const ARPALanguageModel*>(nullptr), &model}) {
    const char* label = lm == nullptr ? "beam search, no model" : "beam search, ARPA model";
    std::string text;
    const double seconds = median(runs, [&] {
      text = sonarelle::ctcBeamSearch(frames, vocabulary, lm, 8, kLmWeight, kWordBonus, kBlank, 8);
    });
    std::printf("  %-28s %9.1f ms   RTF %.2e   %4.1fx greedy   WER %5.1f %%\n", label,
                seconds * 1e3, seconds / audioSeconds, seconds / greedySeconds,
                wordErrorRate(text, truth));

    std::string fast;
    std::string literal;
    // Timed again on the slice, because the whole-hour figure can't be set against an algorithm
    // that sees just the slice.
    const double fastSeconds = median(runs, [&] {
      fast = sonarelle::ctcBeamSearch(slice, vocabulary, lm, 8, kLmWeight, kWordBonus, kBlank, 8);
    });
    // Run once, whatever `runs` says, because it is the slow side.
    const double literalSeconds = median(1, [&] {
      literal = sonarelle::testing::literalCtcBeamSearch(slice, vocabulary, lm, 8, kLmWeight,
                                                         kWordBonus, kBlank, 8);
    });
    // The texts have to match exactly; a speed-up beside DIFFERENT compares two different results.
    std::printf("    first %zu frames: %.1f ms, plain algorithm %.1f ms, %.0fx faster, text %s\n",
                sliceFrames, fastSeconds * 1e3, literalSeconds * 1e3, literalSeconds / fastSeconds,
                fast == literal ? "identical" : "DIFFERENT");
  }
}

// Seconds `load` takes; the model it gives is kept in `model`, so freeing the one before is not
// timed.
template <class Load>
double timedLoad(const Load& load, ARPALanguageModel& model) {
  const auto start = Clock::now();
  ARPALanguageModel loaded = load();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The previous model moves into the local and is freed when the function returns, after the time
  // has been taken.
  std::swap(model, loaded);
  return seconds;
}

void benchmarkLoading(int runs, const fs::path& arpaPath) {
  const double megabytes = static_cast<double>(fs::file_size(arpaPath)) / 1e6;
  ARPALanguageModel loaded;
  ARPALanguageModel reference;
  // The two loaders take turns, so drifting load on the machine hits both alike.
  std::vector<double> ours;
  std::vector<double> theirs;
  for (int run = 0; run < runs; ++run) {
    ours.push_back(timedLoad([&] { return ARPALanguageModel::load(arpaPath); }, loaded));
    theirs.push_back(timedLoad([&] { return referenceLoad(arpaPath); }, reference));
  }
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  // Same median rule as median(), worked out here because the two loaders alternate within one
  // loop.
  const double seconds = ours[ours.size() / 2];
  const double referenceSeconds = theirs[theirs.size() / 2];
  // bigrams is keyed by context, so its size counts the different first words, not the 500,000
  // pairs.
  std::printf("\nARPA loading: %.1f MB, %zu unigrams, %zu contexts, median of %d\n", megabytes,
              loaded.unigrams.size(), loaded.bigrams.size(), runs);
  std::printf("  %-28s %9.1f ms   %6.1f MB/s\n", "ARPALanguageModel::load", seconds * 1e3,
              megabytes / seconds);
  // The ratio is the plain reader's time over ours, so 2.00 means ours takes half as long.
  // Equality covers the last model from each side, including the probabilities and back-off
  // weights.
  std::printf("  %-28s %9.1f ms   %6.1f MB/s   ratio %.2f   models %s\n", "getline + strtof",
              referenceSeconds * 1e3, megabytes / referenceSeconds, referenceSeconds / seconds,
              loaded.unigrams == reference.unigrams && loaded.bigrams == reference.bigrams
                  ? "equal"
                  : "DIFFERENT");
}

void benchmarkTermIndex(int runs, std::mt19937& generator) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  std::uniform_int_distribution<int> letter(0, 25);
  std::uniform_int_distribution<int> length(4, 12);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  // 4 to 12 lower-case letters, drawn independently.
  const auto randomWord = [&] {
    std::string word;
    for (int i = length(generator); i > 0; --i)
      word += letters[static_cast<std::size_t>(letter(generator))];
    return word;
  };
  std::printf("\nBK-tree search: 200 queries (half one or two edits from a term), median of %d\n",
              runs);
  std::printf("  %-9s %-6s %10s %12s %8s %14s %8s %9s\n", "terms", "radius", "tree ms", "scan ms",
              "ratio", "char scan ms", "ratio", "results");
  for (const std::size_t count : {std::size_t{10'000}, std::size_t{100'000}}) {
    std::vector<sonarelle::CustomVocabularyTerm> terms;
    for (std::size_t i = 0; i < count; ++i) {
      std::string word = randomWord();
      // A capital first letter makes text() differ from its lower-case form, so matching has to
      // ignore case for the three searches to agree.
      word[0] = static_cast<char>(word[0] - 'a' + 'A');
      terms.emplace_back(word, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt);
    }
    const auto buildStart = Clock::now();
    const sonarelle::BKTree tree(terms);
    const double buildSeconds = std::chrono::duration<double>(Clock::now() - buildStart).count();
    std::vector<std::string> queries;
    // Odd queries are fresh random words, mostly with no near match; even ones start from a term
    // and are then altered.
    for (int q = 0; q < 200; ++q) {
      if (q % 2 == 1) {
        queries.push_back(randomWord());
        continue;
      }
      std::string word = terms[static_cast<std::size_t>(uniform(generator) * count) % count].text();
      // With q even, q % 4 is 0 or 2, so this gives one edit or two: q = 4 gets one and q = 6 gets
      // two.
      for (int edit = 1 + q % 4 / 2; edit > 0; --edit) {
        // Substitutions only. The second edit may hit the same place or draw the letter already
        // there, so the real distance can be smaller than the number of edits.
        word[static_cast<std::size_t>(uniform(generator) * word.size()) % word.size()] =
            letters[static_cast<std::size_t>(letter(generator))];
      }
      queries.push_back(word);
    }
    std::vector<std::vector<int>> splitTerms;
    // Numbers each distinct character in order of first appearance. Terms and queries share the
    // map, so two numbers are equal exactly when the characters are.
    std::unordered_map<std::string, int> ids;
    const auto split = [&](const std::string& text) {
      std::vector<int> characters;
      for (const std::string& c : sonarelle::StringUtils::comparableCharacters(text)) {
        // try_emplace keeps an existing number; a new character gets the map's size before
        // insertion, so the first is 0, the next 1.
        characters.push_back(ids.try_emplace(c, static_cast<int>(ids.size())).first->second);
      }
      return characters;
    };
    // Done once, outside the timings, so the character scan is charged for splitting its queries
    // but not the terms.
    for (const auto& term : terms) splitTerms.push_back(split(term.textLowercased()));

    for (int radius = 1; radius <= 3; ++radius) {
      // Multisets, because the methods find terms in different orders and random terms may repeat.
      std::vector<std::multiset<std::string>> fromTree(queries.size());
      std::vector<std::multiset<std::string>> fromScan(queries.size());
      std::vector<std::multiset<std::string>> fromCharacterScan(queries.size());
      std::size_t found = 0;
      const double treeSeconds = median(runs, [&] {
        found = 0;
        for (std::size_t q = 0; q < queries.size(); ++q) {
          // Emptied on each run; otherwise the median's repeats would add the same results again
          // and the comparison would fail.
          fromTree[q].clear();
          for (const auto& result : tree.search(queries[q], radius))
            fromTree[q].insert(result.term.text());
          found += fromTree[q].size();
        }
      });
      // Runs once, so fromScan needs no clearing. With 100,000 terms it makes 20 million
      // comparisons.
      const double scanSeconds = median(1, [&] {
        for (std::size_t q = 0; q < queries.size(); ++q) {
          // Lower-cased by hand to match textLowercased(), while the tree is given the query as it
          // stands.
          const std::string lowered = platform::UnicodeText::lowercased(queries[q]);
          for (const auto& term : terms) {
            if (sonarelle::StringUtils::levenshteinDistance(lowered, term.textLowercased()) <=
                radius) {
              fromScan[q].insert(term.text());
            }
          }
        }
      });
      const double characterScanSeconds = median(runs, [&] {
        for (std::size_t q = 0; q < queries.size(); ++q) {
          fromCharacterScan[q].clear();
          const std::vector<int> query = split(platform::UnicodeText::lowercased(queries[q]));
          for (std::size_t i = 0; i < terms.size(); ++i) {
            if (sonarelle::StringUtils::levenshteinDistance(query, splitTerms[i]) <= radius) {
              fromCharacterScan[q].insert(terms[i].text());
            }
          }
        }
      });
      // Compared query by query, so equal totals with different terms still count as a difference.
      const bool same = fromTree == fromScan && fromTree == fromCharacterScan;
      std::printf("  %-9zu %-6d %10.2f %12.1f %7.0fx %14.1f %7.1fx %9zu%s\n", count, radius,
                  treeSeconds * 1e3, scanSeconds * 1e3, scanSeconds / treeSeconds,
                  characterScanSeconds * 1e3, characterScanSeconds / treeSeconds, found,
                  same ? "" : "  DIFFERENT");
    }
    std::printf("  (%zu terms built in %.1f ms)\n", count, buildSeconds * 1e3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is printed, piped too
  // At least one run, since median() and benchmarkLoading index into a list with one entry per
  // run. Text that isn't a number becomes 0 and is raised to 1.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::size_t sliceFrames =
      argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 3000;
  // Set before any model is loaded, so that messages below error level don't mix with the table.
  sonarelle::AppLogger::setMinimumLevel(sonarelle::AppLogger::Level::error);
  std::printf("load average at start: %.2f\n", loadAverage());

  // One generator feeds each step in turn, so adding or moving a draw changes the data that
  // follows. The lexicon and ARPA text are drawn for each choice of part, but the index terms
  // differ between "all" and "index", because decoding draws in between.
  std::mt19937 generator(20240611);
  const Vocabulary vocabulary = pieces();
  const Lexicon lexicon = makeLexicon(generator, vocabulary, 50'000);
  std::vector<std::vector<int>> successors;
  const std::string arpa = arpaText(generator, lexicon, 500'000, successors);
  const fs::path arpaPath =
      fs::temp_directory_path() / ("ctc-decoding-bench-" + std::to_string(::getpid()) + ".arpa");
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // loader opens it.
  std::ofstream(arpaPath, std::ios::binary) << arpa;

  const std::string part = argc > 3 ? argv[3] : "all";
  if (part == "all" || part == "load") benchmarkLoading(runs, arpaPath);
  if (part == "all" || part == "decode") {
    // Clamped to the 45,000 frames that exist, so the slice can't run past the end.
    benchmarkDecoding(runs, std::min<std::size_t>(sliceFrames, kFrames), arpaPath, generator,
                      lexicon, successors, vocabulary);
  }
  if (part == "all" || part == "index") benchmarkTermIndex(runs, generator);

  // The file is needed until the last part has run, so it is deleted here and not in the
  // benchmarks.
  fs::remove(arpaPath);
  std::printf("\nload average at end: %.2f\n", loadAverage());
  return 0;
}
