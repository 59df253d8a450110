/*
 * Derives the views of a finished result from its word list: joined text, speaker turns and speed.
 * Both text methods share one join, and turns() copies the words, leaving the result unchanged.
 */
#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteResult.h"

#include <utility>

namespace sonarelle {

namespace {

std::string joined(const std::vector<NemotronTranscribeLiteWord>& words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text.push_back(' ');
    text.append(words[i].text);
  }
  return text;
}

}  // namespace

std::string NemotronTranscribeLiteResult::Turn::text() const { return joined(words); }

std::string NemotronTranscribeLiteResult::text() const { return joined(words); }

std::vector<NemotronTranscribeLiteResult::Turn> NemotronTranscribeLiteResult::turns() const {
  std::vector<Turn> turns;
  std::vector<NemotronTranscribeLiteWord> group;
  const auto close = [&] {
    // Braces evaluate left to right, so speaker and start are read before group is moved away;
    // clear() then gives the moved-from vector a known empty state.
    turns.push_back(Turn{group.front().speaker, group.front().start, std::move(group)});
    group.clear();
  };
  for (const NemotronTranscribeLiteWord& word : words) {
    if (!group.empty() && word.speaker != group.front().speaker) close();
    group.push_back(word);
  }
  if (!group.empty()) close();
  return turns;
}

double NemotronTranscribeLiteResult::rtfx() const {
  return timings.totalSeconds > 0 ? durationSeconds / timings.totalSeconds : 0;
}

}  // namespace sonarelle
