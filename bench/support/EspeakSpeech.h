// Speech from espeak-ng for the recogniser benchmarks: a text spoken at 16 kHz, and a recording
// of any length made of its sentences with pauses between them. Needs the Sonarelle library.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Shared/AudioConverter.h"

namespace benchmark_support {

// About 30 s of meeting talk.
inline const std::string& meetingText() {
  static const std::string text =
      "The meeting started a little late because the projector would not connect. Once it did, "
      "Anna walked everyone through the numbers for the second quarter, which were better than "
      "expected in the north and slightly worse in the south. Tom asked whether the new pricing "
      "had anything to do with it, and she said it was too early to tell. They agreed to look "
      "again in two weeks, after the survey results come back, and to keep the budget as it is.";
  return text;
}

// `text` spoken by espeak-ng (150 words a minute) at 16 kHz mono; the WAV goes into `work`.
inline std::vector<float> espeakSpeech(const std::filesystem::path& work, const std::string& text = meetingText()) {
  const std::filesystem::path wav = work / "speech.wav";
  std::string command = "espeak-ng -s 150 -w '";
  command.append(wav.string()).append("' \"").append(text).append("\"");
  if (std::system(command.c_str()) != 0) throw std::runtime_error("espeak-ng failed");
  return sonarelle::AudioConverter().resampleAudioFile(wav.string());
}

// `minutes` of 16 kHz audio: the speech's sentences (cut at its pauses of 0.2 s and more) in a
// shuffled order with pauses of 0.3 to 1.5 s between them.
inline std::vector<float> speechOfLength(const std::vector<float>& speech, double minutes, unsigned seed = 7) {
  constexpr std::size_t kRate = 16000;
  std::vector<std::pair<std::size_t, std::size_t>> sentences;
  std::size_t begin = 0, quiet = 0;
  for (std::size_t n = 0; n < speech.size(); ++n) {
    quiet = std::abs(speech[n]) < 1e-3f ? quiet + 1 : 0;
    if (quiet == 3200 && n + 1 - quiet > begin) {
      sentences.push_back({begin, n + 1 - quiet});
      begin = n + 1;
    } else if (quiet >= 3200) {
      begin = n + 1;
    }
  }
  if (begin < speech.size()) sentences.push_back({begin, speech.size()});
  std::mt19937 engine(seed);
  std::uniform_int_distribution<std::size_t> pick(0, sentences.size() - 1);
  std::uniform_real_distribution<double> pause(0.3, 1.5);
  const auto total = static_cast<std::size_t>(minutes * 60 * kRate);
  std::vector<float> audio;
  audio.reserve(total);
  while (audio.size() < total) {
    const auto [first, end] = sentences[pick(engine)];
    audio.insert(audio.end(), speech.begin() + static_cast<std::ptrdiff_t>(first),
                 speech.begin() + static_cast<std::ptrdiff_t>(end));
    audio.resize(audio.size() + static_cast<std::size_t>(pause(engine) * kRate), 0.0f);
  }
  audio.resize(total);
  return audio;
}

}  // namespace benchmark_support
