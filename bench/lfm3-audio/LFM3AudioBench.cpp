// lfm3-audio-bench: measures the pure algorithms of the LFM3-Audio recogniser against
// straightforward references in the same run, on synthetic speech-like audio and text:
//   - log-mel frames of a whole recording against a direct double-precision DFT (frames per
//     second, and the largest difference on the frames both computed);
//   - the quiet-point split of the recording against a search that sums every 320-sample
//     window afresh (and whether both cut at the same places);
//   - tokenizer encode of a text with the piece cache against the same tokenizer whose cache is
//     full of other pieces, so it merges every piece again (and whether the ids agree).
// Times are medians of --runs runs.
//
//   lfm3-audio-bench [--minutes M] [--text-megabytes T] [--runs R] [--reference-frames F]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ASR/LFM3Audio/LFM3AudioConfig.h"
#include "ASR/LFM3Audio/LFM3AudioLogMel.h"
#include "ASR/LFM3Audio/LFM3AudioTokenizer.h"
#include "LFM3AudioFixtures.h"
#include "LFM3AudioReferences.h"
#include "TemporaryDirectory.h"

namespace {

using Clock = std::chrono::steady_clock;
using sonarelle::testing::byteCharacter;

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The median time of `runs` calls of `body`.
double medianSeconds(int runs, const std::function<void()>& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    body();
    times.push_back(seconds(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

std::string loadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Voiced stretches of a gliding harmonic tone in noise, 0.2–3 s long, between pauses of
// 0.05–0.8 s of faint noise. Samples are multiples of 1/256, which keeps every window energy of
// the split exact in both searches.
std::vector<float> speechLikeAudio(std::size_t count) {
  std::mt19937 engine(17);
  std::uniform_real_distribution<double> uniform(0, 1);
  std::normal_distribution<double> noise(0, 1);
  std::vector<float> samples(count);
  std::size_t n = 0;
  double phase = 0;
  while (n < count) {
    const auto voiced = static_cast<std::size_t>((0.2 + 2.8 * uniform(engine)) * 16000);
    const double pitch = 90 + 160 * uniform(engine);
    for (std::size_t i = 0; i < voiced && n < count; ++i, ++n) {
      const double f = pitch * (1 + 0.1 * std::sin(2 * std::numbers::pi * i / 16000.0));
      phase += 2 * std::numbers::pi * f / 16000;
      double value = 0;
      for (int h = 1; h <= 6; ++h) value += std::sin(h * phase) / h;
      const double envelope = std::sin(std::numbers::pi * i / voiced);
      samples[n] = static_cast<float>(std::round((0.3 * envelope * value + 0.01 * noise(engine)) * 256) / 256);
    }
    const auto pause = static_cast<std::size_t>((0.05 + 0.75 * uniform(engine)) * 16000);
    for (std::size_t i = 0; i < pause && n < count; ++i, ++n) {
      samples[n] = static_cast<float>(std::round(0.004 * noise(engine) * 256) / 256);
    }
  }
  return samples;
}

void benchLogMel(const std::vector<float>& audio, int runs, std::size_t referenceFrames) {
  const sonarelle::LFM3AudioLogMel mel;
  sonarelle::LFM3AudioMelBuffer frames;
  const double ours = medianSeconds(runs, [&] { frames = mel.frames(audio.data(), audio.size()); });
  // The reference takes evenly spread frames of the same recording.
  const std::vector<double> filters = sonarelle::testing::melFilterBank();
  const std::size_t stride = std::max<std::size_t>(1, frames.frames / referenceFrames);
  double largest = 0;
  std::size_t computed = 0;
  const auto start = Clock::now();
  for (std::size_t t = 0; t < static_cast<std::size_t>(frames.frames); t += stride, ++computed) {
    const std::vector<double> reference = sonarelle::testing::directLogMelFrame(audio.data() + 160 * t, filters);
    for (int m = 0; m < 128; ++m) {
      largest = std::max(largest, std::fabs(frames.data[m * static_cast<std::size_t>(frames.frames) + t] - reference[m]));
    }
  }
  const double referenceSeconds = seconds(start);
  const double oursRate = frames.frames / ours;
  const double referenceRate = computed / referenceSeconds;
  std::printf("log-mel frames: %d frames in %.3f s = %.0f frames/s; direct DFT (double) %zu frames in "
              "%.3f s = %.0f frames/s; ratio %.1fx; largest difference %.2e\n",
              frames.frames, ours, oursRate, computed, referenceSeconds, referenceRate,
              oursRate / referenceRate, largest);
}

void benchSplit(const std::vector<float>& audio, int runs) {
  std::vector<std::span<const float>> segments;
  const double ours = medianSeconds(runs, [&] {
    segments = sonarelle::LFM3AudioConfig::splitLongAudio(audio, 30, 40, 5, 16000);
  });
  std::vector<std::size_t> cuts;
  const double reference = medianSeconds(1, [&] {
    cuts = sonarelle::testing::resummedSplitCuts(audio, 480000, 320, 80000);
  });
  std::vector<std::size_t> ourCuts;
  std::size_t position = 0;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) ourCuts.push_back(position += segments[i].size());
  std::printf("splitLongAudio: %zu segments in %.4f s; re-summing reference %.3f s; ratio %.0fx; "
              "cuts %s\n",
              segments.size(), ours, reference, reference / ours, ourCuts == cuts ? "equal" : "DIFFER");
}

// Pseudo-words of two to four syllables, most frequent first.
std::vector<std::string> pseudoWords(std::size_t count) {
  const char* onsets[] = {"b", "d", "f", "g", "k", "l", "m", "n", "p", "r", "s", "t", "v", "sh", "st", "tr"};
  const char* vowels[] = {"a", "e", "i", "o", "u", "ai", "ou", "ee"};
  const char* codas[] = {"", "", "n", "r", "s", "t", "nd", "ll"};
  std::mt19937 engine(23);
  std::set<std::string> seen;
  std::vector<std::string> words;
  while (words.size() < count) {
    std::string word;
    const int syllables = 2 + static_cast<int>(engine() % 3);
    for (int s = 0; s < syllables; ++s) {
      word += onsets[engine() % 16];
      word += vowels[engine() % 8];
      word += codas[engine() % 8];
    }
    if (seen.insert(word).second) words.push_back(word);
  }
  return words;
}

// Zipf-distributed words with punctuation, numbers and line breaks.
std::string benchText(const std::vector<std::string>& words, std::size_t bytes) {
  std::mt19937 engine(29);
  std::vector<double> weights;
  for (std::size_t i = 0; i < words.size(); ++i) weights.push_back(1.0 / (i + 1));
  std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
  std::string text;
  while (text.size() < bytes) {
    text += words[pick(engine)];
    const unsigned roll = engine() % 40;
    if (roll == 0) {
      text += ".\n";
    } else if (roll == 1) {
      text += ", ";
    } else if (roll == 2) {
      text.append(" ").append(std::to_string(engine() % 100000)).append(" ");
    } else {
      text += " ";
    }
  }
  return text;
}

// A tokenizer whose merges build every word, with and without its leading space, letter by
// letter; its vocabulary holds every prefix.
std::string tokenizerJSON(const std::vector<std::string>& words) {
  nlohmann::json vocab = nlohmann::json::object();
  nlohmann::json merges = nlohmann::json::array();
  int next = 0;
  for (int byte = 0; byte < 256; ++byte) vocab[byteCharacter(static_cast<unsigned char>(byte))] = next++;
  for (const std::string& word : words) {
    for (const std::string& form : {word, byteCharacter(' ') + word}) {
      // The first character of the form: one byte, or the two of "Ġ".
      const std::size_t first = static_cast<unsigned char>(form[0]) >= 0xC0 ? 2 : 1;
      std::string prefix = form.substr(0, first);
      for (std::size_t i = first; i < form.size(); ++i) {
        const std::string character(1, form[i]);
        const std::string merged = prefix + character;
        if (!vocab.contains(merged)) {
          vocab[merged] = next++;
          merges.push_back({prefix, character});
        }
        prefix = merged;
      }
    }
  }
  nlohmann::json root = {{"added_tokens", nlohmann::json::array()},
                                 {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}};
  return root.dump();
}

void benchTokenizer(std::size_t textBytes, int runs) {
  platform::testing::TemporaryDirectory directory;
  const std::vector<std::string> words = pseudoWords(5000);
  const auto file = directory / "tokenizer.json";
  sonarelle::testing::writeTextFile(file, tokenizerJSON(words));
  const std::string text = benchText(words, textBytes);

  sonarelle::LFM3AudioTokenizer cached(file);
  std::vector<std::int32_t> cachedIds;
  const double withCache = medianSeconds(runs, [&] { cachedIds = cached.encode(text); });

  // Fill the cache with pieces the text never holds (capital letters), so every piece of the
  // text is merged again on every run.
  sonarelle::LFM3AudioTokenizer uncached(file);
  std::string filler;
  for (std::size_t n = 1; n <= sonarelle::LFM3AudioTokenizer::kCacheLimit; ++n) {
    filler += ' ';
    for (std::size_t k = n; k > 0; k /= 26) filler += static_cast<char>('A' + k % 26);
  }
  uncached.encode(filler);
  std::vector<std::int32_t> uncachedIds;
  const double withoutCache = medianSeconds(runs, [&] { uncachedIds = uncached.encode(text); });
  const double megabytes = text.size() / 1e6;
  std::printf("tokenizer encode: %.2f MB, %zu ids; with the piece cache %.3f s (%.1f MB/s), without "
              "%.3f s (%.1f MB/s); ratio %.1fx; ids %s\n",
              megabytes, cachedIds.size(), withCache, megabytes / withCache, withoutCache,
              megabytes / withoutCache, withoutCache / withCache,
              cachedIds == uncachedIds ? "equal" : "DIFFER");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is printed, piped too
  double minutes = 60;
  double textMegabytes = 1;
  int runs = 3;
  std::size_t referenceFrames = 3600;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--minutes") {
      minutes = std::atof(value);
    } else if (flag == "--text-megabytes") {
      textMegabytes = std::atof(value);
    } else if (flag == "--runs") {
      runs = std::max(1, std::atoi(value));
    } else if (flag == "--reference-frames") {
      referenceFrames = static_cast<std::size_t>(std::max(1, std::atoi(value)));
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 64;
    }
  }
  std::printf("load average before: %s\n", loadAverage().c_str());
  const std::vector<float> audio = speechLikeAudio(static_cast<std::size_t>(minutes * 60 * 16000));
  std::printf("audio: %.1f minutes, %zu samples\n", minutes, audio.size());
  benchLogMel(audio, runs, referenceFrames);
  benchSplit(audio, runs);
  benchTokenizer(static_cast<std::size_t>(textMegabytes * 1e6), runs);
  std::printf("load average after: %s\n", loadAverage().c_str());
  return 0;
}
