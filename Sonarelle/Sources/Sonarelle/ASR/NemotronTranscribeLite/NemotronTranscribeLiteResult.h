// NemotronTranscribeLiteResult is what the Nemotron 3.5 Transcribe Lite recogniser hands back:
// the timed words, the audio's duration, the seconds spent per stage, and the views derived from
// the words (text, speaker turns, speed against real time).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteWord.h"

namespace sonarelle {

struct NemotronTranscribeLiteResult {
  struct Timings {
    double encoderSeconds = 0;                // mel features, normalisation, encoder windows
    double ctcSeconds = 0;                    // CTC-head windows, greedy decoding, word list
    std::optional<double> diarizerSeconds;    // loading and running the diarizer, when it ran
    double totalSeconds = 0;                  // the whole call
  };

  // A run of consecutive words with one speaker (or all without one).
  struct Turn {
    std::optional<int> speaker;
    double start = 0;  // seconds: its first word's start
    std::vector<NemotronTranscribeLiteWord> words;

    // The word texts joined with single spaces.
    std::string text() const;
    friend bool operator==(const Turn&, const Turn&) = default;
  };

  std::vector<NemotronTranscribeLiteWord> words;  // in time order
  double durationSeconds = 0;                      // samples / 16,000
  Timings timings;

  // The word texts joined with single spaces; "" for no words.
  std::string text() const;
  // Consecutive words whose speaker equals their group's first word's form one turn; speakers
  // 0, 1, 0 give three turns, words without speakers one turn. No words give none.
  std::vector<Turn> turns() const;
  // durationSeconds / totalSeconds, 0 when the total is not above 0.
  double rtfx() const;
};

}  // namespace sonarelle
