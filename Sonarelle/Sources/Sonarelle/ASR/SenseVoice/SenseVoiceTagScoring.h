// SenseVoiceTagScoring scores the tag query positions of a SenseVoice encoder output. Tags are
// vocabulary pieces "<|name|>"; the first three logits rows carry the clip's language, emotion
// and audio event. Candidates of each kind are picked from the vocabulary once per recogniser;
// a row is then turned into one probability per candidate by a softmax over those candidates'
// logits alone.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace sonarelle {

// One candidate tag (its name, without "<|" and "|>") with its probability.
struct SenseVoiceTagScore {
  std::string tag;
  float probability = 0;
  friend bool operator==(const SenseVoiceTagScore&, const SenseVoiceTagScore&) = default;
};

// The scores of the three query positions, each list by falling probability.
struct SenseVoiceTagScores {
  std::vector<SenseVoiceTagScore> language;
  std::vector<SenseVoiceTagScore> emotion;
  std::vector<SenseVoiceTagScore> event;

  // Three empty lists.
  static SenseVoiceTagScores empty() { return {}; }
  friend bool operator==(const SenseVoiceTagScores&, const SenseVoiceTagScores&) = default;
};

namespace SenseVoiceTagScoring {

// The emotion and event tag names, in the order their candidates keep.
const std::vector<std::string>& emotionTags();
const std::vector<std::string>& eventTags();

// A candidate: the token id whose piece is "<|" + tag + "|>".
struct Candidate {
  int id = 0;
  std::string tag;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

struct Candidates {
  // Emotion and event: the names of the fixed lists that the vocabulary holds, in list order.
  // Language: every tag name without upper-case letters that does not contain "itn", by
  // ascending id. A piece with an empty name ("<||>") is no tag. When two ids carry the same
  // piece, the lower id stands for it.
  explicit Candidates(const std::unordered_map<int, std::string>& vocabulary);
  Candidates() = default;

  std::vector<Candidate> language;
  std::vector<Candidate> emotion;
  std::vector<Candidate> event;
};

// score gives the candidates within the row (0 ≤ id < row length) whose logit is finite a
// softmax over their logits (single precision, summed in candidate order), sorted by falling
// probability; equal probabilities keep candidate order. Empty when no candidate qualifies.
std::vector<SenseVoiceTagScore> score(const std::vector<float>& row,
                                      const std::vector<Candidate>& candidates);

}  // namespace SenseVoiceTagScoring

}  // namespace sonarelle
