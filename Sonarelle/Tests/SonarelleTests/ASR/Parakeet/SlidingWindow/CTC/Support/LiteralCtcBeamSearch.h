// literalCtcBeamSearch is CTC prefix beam search written the plain way, step for step: an ordered
// map from token-id prefixes to hypotheses, the pieces of the pending word as a list, and a full
// stable sort of every id for each hypothesis of each frame. It is the yardstick the tests and
// the benchmark hold the decoder against: the same text, much more slowly.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.h"
#include "ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.h"
#include "Foundation/UnicodeText.h"

namespace sonarelle::testing {

// Ids outside a frame count as minus infinity, so a short frame or a `blankId` beyond the columns
// does no harm to the indexing. Ties go to the lower id, then to the prefix that comes first in
// map order, which keeps the result repeatable. A null `lm` turns off word tracking and the word
// bonus along with the scores.
inline std::string literalCtcBeamSearch(const std::vector<std::vector<float>>& logProbs,
                                        const std::unordered_map<int, std::string>& vocabulary,
                                        const ARPALanguageModel* lm, int beamWidth, float lmWeight,
                                        float wordBonus, int blankId, int tokenCandidates) {
  constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
  const std::string marker = "\xE2\x96\x81";
  struct Beam {
    std::vector<int> prefix;
    // Log-probabilities of the paths that end in a blank and of those that end in the prefix's
    // last token. They are kept apart because the same token again counts as a new one only after
    // a blank.
    float pBlank = minusInfinity;
    float pNonBlank = minusInfinity;
    float lmScore = 0;
    // Pieces since the last word start. They add nothing to `lmScore` until the next word start or
    // the end of the input closes the word, so pruning compares hypotheses without them.
    std::vector<std::string> wordPieces;
    std::optional<std::string> prevWord;
    float total() const { return logAddExp(pBlank, pNonBlank) + lmScore; }
  };
  const auto concatenated = [](const std::vector<std::string>& pieces) {
    std::string word;
    for (const std::string& piece : pieces) word += piece;
    return word;
  };
  const auto scoreOf = [&](const std::string& word, const std::optional<std::string>& prev) {
    return wordBonus +
           lmWeight * lm->score(word, prev ? std::optional<std::string_view>(*prev) : std::nullopt);
  };

  if (logProbs.empty() || logProbs.front().empty()) return "";
  const int width = static_cast<int>(logProbs.front().size());
  std::map<std::vector<int>, Beam> beams;
  // The empty prefix starts with its whole probability on the blank side: log 1 is 0.
  beams[{}] = Beam{{}, 0, minusInfinity, 0, {}, std::nullopt};

  for (const std::vector<float>& frame : logProbs) {
    const auto at = [&](int id) {
      return id >= 0 && id < static_cast<int>(frame.size()) ? frame[static_cast<std::size_t>(id)]
                                                            : minusInfinity;
    };
    const float blank = at(blankId);
    std::map<std::vector<int>, Beam> next;
    for (const auto& [prefix, beam] : beams) {
      std::vector<int> ids;
      for (int id = 0; id < width; ++id) {
        if (id != blankId) ids.push_back(id);
      }
      std::stable_sort(ids.begin(), ids.end(), [&](int a, int b) { return at(a) > at(b); });
      ids.resize(std::min(ids.size(), static_cast<std::size_t>(std::max(tokenCandidates, 0))));

      const float acoustic = logAddExp(beam.pBlank, beam.pNonBlank);
      // A prefix sorts before its extensions, so the parent may already have put this one into
      // `next`. Only the blank mass is added then: the word state and language score depend on the
      // prefix alone and already agree.
      if (auto same = next.find(prefix); same != next.end()) {
        same->second.pBlank = logAddExp(same->second.pBlank, blank + acoustic);
      } else {
        Beam copy = beam;
        copy.pBlank = blank + acoustic;
        copy.pNonBlank = minusInfinity;
        next[prefix] = copy;
      }
      for (const int c : ids) {
        const float lp = at(c);
        const bool repeat = !prefix.empty() && prefix.back() == c;
        const auto entry = vocabulary.find(c);
        const std::string piece = entry == vocabulary.end() ? "" : entry->second;
        std::vector<std::string> pieces = beam.wordPieces;
        std::optional<std::string> prev = beam.prevWord;
        float add = 0;
        if (lm != nullptr) {
          if (piece.starts_with(marker)) {
            const std::string word = concatenated(beam.wordPieces);
            // A word start closes the word before it. When nothing is pending, as at the first
            // word, neither score nor bonus is added and `prev` stays as it was.
            if (!word.empty()) {
              add = scoreOf(word, beam.prevWord);
              prev = word;
            }
            std::vector<std::string> characters = platform::UnicodeText::characters(piece);
            std::string rest;
            // Index 0 is the marker. "▁kel" leaves "kel"; a lone "▁" leaves no pieces, and later
            // ones fill the word.
            for (std::size_t i = 1; i < characters.size(); ++i) rest += characters[i];
            pieces = rest.empty() ? std::vector<std::string>{} : std::vector<std::string>{rest};
          } else {
            pieces.push_back(piece);
          }
        }
        float s = acoustic + lp;
        // With prefix [7] and 7 again, paths ending in 7 collapse into [7], while those ending in
        // a blank make [7, 7]. The blank step has already put `prefix` into `next`, so the lookup
        // finds a complete hypothesis.
        if (repeat) {
          Beam& same = next[prefix];
          same.pNonBlank = logAddExp(same.pNonBlank, beam.pNonBlank + lp);
          s = beam.pBlank + lp;
        }
        std::vector<int> extended = prefix;
        extended.push_back(c);
        if (auto existing = next.find(extended); existing != next.end()) {
          existing->second.pNonBlank = logAddExp(existing->second.pNonBlank, s);
        } else {
          next[extended] = Beam{extended, minusInfinity, s, beam.lmScore + add, pieces, prev};
        }
      }
    }
    std::vector<Beam> listed;
    for (auto& [prefix, beam] : next) listed.push_back(beam);
    std::stable_sort(listed.begin(), listed.end(),
                     [](const Beam& a, const Beam& b) { return a.total() > b.total(); });
    // A width of zero or less keeps nothing, and the search then returns an empty string.
    listed.resize(std::min(listed.size(), static_cast<std::size_t>(std::max(beamWidth, 0))));
    beams.clear();
    for (Beam& beam : listed) beams[beam.prefix] = beam;
  }

  std::vector<Beam> finished;
  for (auto& [prefix, beam] : beams) {
    Beam done = beam;
    const std::string word = concatenated(done.wordPieces);
    // No word start follows the last word, so it is scored here, before the winner is chosen.
    if (lm != nullptr && !word.empty()) done.lmScore += scoreOf(word, done.prevWord);
    finished.push_back(done);
  }
  if (finished.empty()) return "";
  const Beam* best = &finished.front();
  for (const Beam& beam : finished) {
    if (beam.total() > best->total()) best = &beam;
  }
  return decodeCtcTokenIds(best->prefix, vocabulary);
}

}  // namespace sonarelle::testing
