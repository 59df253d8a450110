/*
 * Finds the vocabulary's tag tokens and turns one row of logits into probabilities over a group of
 * them. Candidates is built once from the vocabulary, with emotions and events taken from fixed
 * name lists and languages recognised by their spelling. score then applies a softmax to the
 * candidates' logits alone, so the results are relative to that group and not to the whole
 * vocabulary.
 */
#include "ASR/SenseVoice/SenseVoiceTagScoring.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "Foundation/UnicodeText.h"

namespace sonarelle::SenseVoiceTagScoring {

namespace {

// The name of a tag piece "<|name|>" with a non-empty name, else nothing.
bool tagName(const std::string& piece, std::string& name) {
  // The size test comes first because "<||>" has no name and the three characters "<|>" would
  // match both the prefix and the suffix.
  if (piece.size() <= 4 || !piece.starts_with("<|") || !piece.ends_with("|>")) return false;
  name = piece.substr(2, piece.size() - 4);
  return true;
}


// Results follow the order of `names`, and names absent from the vocabulary are skipped.
std::vector<Candidate> fromList(const std::map<std::string, int>& ids,
                                const std::vector<std::string>& names) {
  std::vector<Candidate> candidates;
  for (const std::string& name : names) {
    const auto found = ids.find(name);
    if (found != ids.end()) candidates.push_back({found->second, name});
  }
  return candidates;
}

}  // namespace

const std::vector<std::string>& emotionTags() {
  static const std::vector<std::string> tags = {"HAPPY",     "SAD",       "ANGRY",
                                                "NEUTRAL",   "FEARFUL",   "DISGUSTED",
                                                "SURPRISED", "OTHER",     "EMO_UNKNOWN"};
  return tags;
}

const std::vector<std::string>& eventTags() {
  static const std::vector<std::string> tags = {"Speech", "BGM",   "Laughter", "Applause",
                                                "Cry",    "Sneeze", "Breath",  "Cough",
                                                "Sing",   "Speech_Noise", "Event_UNK"};
  return tags;
}

Candidates::Candidates(const std::unordered_map<int, std::string>& vocabulary) {
  std::map<std::string, int> ids;
  std::string name;
  for (const auto& [id, piece] : vocabulary) {
    if (!tagName(piece, name)) continue;
    auto [entry, inserted] = ids.emplace(name, id);
    // When several ids share a name the smallest is kept, which makes the result independent of
    // the unordered map's iteration order.
    if (!inserted) entry->second = std::min(entry->second, id);
  }
  emotion = fromList(ids, emotionTags());
  event = fromList(ids, eventTags());
  for (const auto& [tag, id] : ids) {
    // A language tag is one without upper-case letters and without "itn", so "en" and "nospeech"
    // stay while "HAPPY" and "woitn" are left out.
    if (platform::UnicodeText::lowercased(tag) != tag || tag.find("itn") != std::string::npos) {
      continue;
    }
    language.push_back({id, tag});
  }
  // The map yields names alphabetically; sorting puts the languages in id order.
  std::sort(language.begin(), language.end(),
            [](const Candidate& a, const Candidate& b) { return a.id < b.id; });
}

std::vector<SenseVoiceTagScore> score(const std::vector<float>& row,
                                      const std::vector<Candidate>& candidates) {
  std::vector<const Candidate*> kept;
  std::vector<float> logits;
  for (const Candidate& candidate : candidates) {
    // Ids outside the row and non-finite logits are left out, so one bad value cannot spoil the
    // sum for the others.
    if (candidate.id < 0 || static_cast<std::size_t>(candidate.id) >= row.size()) continue;
    const float logit = row[static_cast<std::size_t>(candidate.id)];
    if (!std::isfinite(logit)) continue;
    kept.push_back(&candidate);
    logits.push_back(logit);
  }
  if (kept.empty()) return {};
  const float largest = *std::max_element(logits.begin(), logits.end());
  float sum = 0;
  for (float& logit : logits) {
    // Subtracting the largest logit keeps exp from overflowing and leaves the ratios unchanged:
    // 100 and 99 become 1 and about 0.368, giving probabilities of about 0.73 and 0.27.
    logit = std::exp(logit - largest);
    sum += logit;
  }
  if (!(sum > 0)) return {};
  std::vector<SenseVoiceTagScore> scores;
  scores.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) scores.push_back({kept[i]->tag, logits[i] / sum});
  // The stable sort keeps equal probabilities in candidate order.
  std::stable_sort(scores.begin(), scores.end(),
                   [](const SenseVoiceTagScore& a, const SenseVoiceTagScore& b) {
                     return a.probability > b.probability;
                   });
  return scores;
}

}  // namespace sonarelle::SenseVoiceTagScoring
