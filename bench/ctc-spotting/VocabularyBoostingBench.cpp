// vocabulary-boosting-bench: VocabularyBoostingSession::rescore on the realistic CTC pair
// (CtcBenchModels.h), 10 minutes of audio (--minutes) and a transcript of 150 words a minute with
// token timings.
//
//   vocabulary-boosting-bench <work directory> [--size large|small] [--terms N,…] [--threads T]
//                             [--minutes M]
//
// For each vocabulary size (in a child process of its own) it prints the time of rescore outside
// the model predictions (spotting the terms, the pass, the rescue up to 10 terms, the
// evaluations, finalisation) as a share of the model time, and the most heap the call had in use
// at once beyond what it held before and the log-probability matrix (every operator new of the
// process is counted; the models' working memory is warmed up first), then the outside time step by step
// (log-probabilities, spotting, the pass) on a second run. Then, on 1,000 terms and one matrix, the
// word-centric pass over a term index against the term-centric pass (the one sessions run).
//
// One word in twenty is a term with one letter changed, so the passes have candidates to judge.
// The vocabulary has no CTC ids; the session tokenises it with the folder's tokenizer.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/CTC/CtcModels.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree.h"
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.h"
#include "BenchmarkNetworks.h"
#include "CtcBenchModels.h"
#include "Foundation/Environment.h"
#include "Shared/AppLogger.h"
#include "TimedModel.h"

// Heap in use through operator new, and its high-water mark since the last reset.
std::atomic<long long> gHeapInUse{0};
std::atomic<long long> gHeapPeak{0};

void* countedAllocation(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  const long long inUse = gHeapInUse += static_cast<long long>(malloc_usable_size(block));
  long long peak = gHeapPeak.load();
  while (inUse > peak && !gHeapPeak.compare_exchange_weak(peak, inUse)) {
  }
  return block;
}

void countedRelease(void* block) noexcept {
  if (block == nullptr) return;
  gHeapInUse -= static_cast<long long>(malloc_usable_size(block));
  std::free(block);
}

void* operator new(std::size_t size) { return countedAllocation(size); }
void* operator new[](std::size_t size) { return countedAllocation(size); }
void operator delete(void* block) noexcept { countedRelease(block); }
void operator delete[](void* block) noexcept { countedRelease(block); }
void operator delete(void* block, std::size_t) noexcept { countedRelease(block); }
void operator delete[](void* block, std::size_t) noexcept { countedRelease(block); }

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using sonarelle::CustomVocabularyContext;
using sonarelle::CustomVocabularyTerm;
using sonarelle::VocabularyBoostingSession;
using sonarelle::VocabularyRescorer;

// Audio length (--minutes) and transcript words: 150 a minute.
double gMinutes = 10;
int words() { return static_cast<int>(gMinutes * 150); }

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// "tokenizer.json" of "<unk>", "▁", the letters, "▁" + letter and every letter pair (730 pieces,
// all below the blank), merging marked letters first, then pairs.
void writeTokenizer(const fs::path& folder) {
  std::vector<std::string> pieces{"<unk>", "\u2581"};
  std::vector<std::string> merges;
  for (char c = 'a'; c <= 'z'; ++c) pieces.push_back(std::string(1, c));
  for (char c = 'a'; c <= 'z'; ++c) {
    pieces.push_back("\u2581" + std::string(1, c));
    merges.push_back("\u2581 " + std::string(1, c));
  }
  for (char a = 'a'; a <= 'z'; ++a) {
    for (char b = 'a'; b <= 'z'; ++b) {
      pieces.push_back(std::string{a, b});
      merges.push_back(std::string{a, ' ', b});
    }
  }
  std::string json = R"({"version": "1.0", "added_tokens": [{"id": 0, "content": "<unk>", "special": true}],)"
                     R"( "model": {"type": "BPE", "vocab": {)";
  for (std::size_t id = 0; id < pieces.size(); ++id) {
    json += (id ? ", \"" : "\"") + pieces[id] + "\": " + std::to_string(id);
  }
  json += "}, \"merges\": [";
  for (std::size_t i = 0; i < merges.size(); ++i) json += (i ? ", \"" : "\"") + merges[i] + "\"";
  json += "]}}";
  std::FILE* file = std::fopen((folder / "tokenizer.json").c_str(), "w");
  std::fputs(json.c_str(), file);
  std::fclose(file);
}

std::string randomWord(std::mt19937& engine, int minLength, int maxLength) {
  std::string word(static_cast<std::size_t>(minLength + static_cast<int>(engine() % (maxLength - minLength + 1))), 'a');
  for (char& c : word) c = static_cast<char>('a' + engine() % 26);
  return word;
}

std::vector<CustomVocabularyTerm> randomTerms(int count) {
  std::mt19937 engine(7);
  std::vector<CustomVocabularyTerm> terms;
  for (int i = 0; i < count; ++i) {
    std::string text = randomWord(engine, 5, 12);
    if (i % 5 == 0) text += " " + randomWord(engine, 4, 8);
    terms.emplace_back(text, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  }
  return terms;
}

struct Transcript {
  std::string text;
  std::vector<sonarelle::TokenTiming> timings;
};

// Words 0.4 s apart, one piece each; every twentieth a term with one letter changed.
Transcript transcriptFor(const std::vector<CustomVocabularyTerm>& terms) {
  std::mt19937 engine(11);
  Transcript transcript;
  const int count = words();
  const double step = gMinutes * 60 / count;
  for (int i = 0; i < count;) {
    std::vector<std::string> words;
    if (i % 20 == 10 && !terms.empty()) {
      std::string text = terms[engine() % terms.size()].text();
      text[engine() % text.size()] = static_cast<char>('a' + engine() % 26);
      std::stringstream split(text);
      for (std::string word; split >> word;) words.push_back(word);
    } else {
      words.push_back(randomWord(engine, 2, 9));
    }
    for (const std::string& word : words) {
      if (!transcript.text.empty()) transcript.text += ' ';
      transcript.text += word;
      transcript.timings.push_back({"\u2581" + word, 0, step * i, step * i + step * 0.9, 0.9f});
      ++i;
    }
  }
  return transcript;
}

std::vector<float> noiseAudio() {
  std::mt19937 engine(3);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> audio(static_cast<std::size_t>(gMinutes * 60 * 16000));
  for (float& sample : audio) sample = noise(engine);
  return audio;
}

struct TimedPair {
  sonarelle::CtcModels models;
  std::shared_ptr<benchmark_support::TimedModel> mel;
  std::shared_ptr<benchmark_support::TimedModel> encoder;
};

TimedPair loadTimed(const fs::path& folder, int threads) {
  platform::MLModelConfiguration configuration;
  configuration.computeUnits = platform::MLComputeUnits::cpuOnly;
  configuration.maximumThreads = threads;
  TimedPair pair{sonarelle::CtcModels::loadDirect(folder, sonarelle::CtcModelVariant::ctc110m), nullptr, nullptr};
  pair.mel = std::make_shared<benchmark_support::TimedModel>(
      platform::MLModel::load(folder / "MelSpectrogram.mlmodelc", configuration));
  pair.encoder = std::make_shared<benchmark_support::TimedModel>(
      platform::MLModel::load(folder / "AudioEncoder.mlmodelc", configuration));
  pair.models.melSpectrogram = pair.mel;
  pair.models.encoder = pair.encoder;
  return pair;
}

CustomVocabularyContext contextOf(std::vector<CustomVocabularyTerm> terms) {
  return CustomVocabularyContext{std::move(terms), 0.5f, -12.0f, 0.52f, 0.54f, 3};
}

void runTerms(const fs::path& folder, int termCount, int threads) {
  TimedPair pair = loadTimed(folder, threads);
  const std::vector<CustomVocabularyTerm> terms = randomTerms(termCount);
  const VocabularyBoostingSession session(contextOf(terms), pair.models, std::nullopt,
                                          VocabularyBoostingSession::Thresholds::default_());
  const Transcript transcript = transcriptFor(terms);
  const std::vector<float> audio = noiseAudio();

  // One short call first, so the models' weights and working memory are in before the peak is
  // taken: what remains is the call's own.
  session.rescore("a", {{"\u2581a", 0, 0.0, 0.5, 0.9f}}, std::vector<float>(16000, 0.0f));
  pair.mel->reset();
  pair.encoder->reset();
  const long long before = gHeapInUse.load();
  gHeapPeak = before;
  const auto start = Clock::now();
  const auto output = session.rescore(transcript.text, transcript.timings, audio);
  const double total = secondsSince(start);
  const long long peak = gHeapPeak.load();
  const double model = pair.mel->seconds() + pair.encoder->seconds();
  const double frames = gMinutes * 60 * 16000 / (240000.0 / 188);
  const double matrixBytes = frames * ctc_bench::kClasses * sizeof(float);
  std::printf("%6d terms: rescore %.2f s, models %.2f s (%ld + %ld calls); outside the models %.2f s = %.2f %% "
              "of model time; peak heap beyond the matrix %.1f MB (matrix %.1f MB); %zu replacements, %zu terms heard\n",
              termCount, total, model, pair.mel->calls(), pair.encoder->calls(), total - model,
              100.0 * (total - model) / model, (static_cast<double>(peak - before) - matrixBytes) / 1e6, matrixBytes / 1e6,
              output ? output->replacements.size() : 0, output ? output->detectedTerms.size() : 0);
  std::fflush(stdout);

  // The same steps one by one, on a second run of the models: what of the outside time the
  // log-probabilities take (reading, normalising and joining the windows' outputs), what spotting
  // every term, and what the pass (with the rescue when the vocabulary is small).
  pair.mel->reset();
  pair.encoder->reset();
  auto t0 = Clock::now();
  const auto spotted = session.spotter().spotKeywordsWithLogProbs(audio, session.vocabulary(), std::nullopt);
  const double spotAll = secondsSince(t0) - pair.mel->seconds() - pair.encoder->seconds();
  t0 = Clock::now();
  const auto detections = session.spotter().detectionsFromLogProbs(spotted.logProbs, spotted.frameDuration,
                                                                   session.vocabulary(), std::nullopt);
  const double spotting = secondsSince(t0);
  t0 = Clock::now();
  session.rescorer().ctcTokenRescore(transcript.text, transcript.timings, spotted.logProbs, spotted.frameDuration,
                                     session.effectiveCbw(), 0.5, session.effectiveMinSimilarity());
  const double pass = secondsSince(t0);
  std::printf("%6d terms, one step at a time: log-probabilities %.3f s, spotting every term %.3f s (%zu detections), "
              "the pass %.3f s\n",
              termCount, spotAll - spotting, spotting, detections.size(), pass);
  std::fflush(stdout);
}

// The two passes on one matrix: the term-centric pass the session's rescorer runs, and the
// word-centric pass over a term index of the same vocabulary.
void comparePasses(const fs::path& folder, int termCount, int threads) {
  TimedPair pair = loadTimed(folder, threads);
  const VocabularyBoostingSession session(contextOf(randomTerms(termCount)), pair.models, std::nullopt,
                                          VocabularyBoostingSession::Thresholds::default_());
  const Transcript transcript = transcriptFor(session.vocabulary().terms);
  const auto spotted = session.spotter().spotKeywordsWithLogProbs(noiseAudio(), session.vocabulary(), std::nullopt);
  const VocabularyRescorer& termCentric = session.rescorer();
  const VocabularyRescorer wordCentric(session.spotter(), session.vocabulary(), termCentric.ctcTokenizer(), false, true,
                                       std::make_shared<const sonarelle::BKTree>(session.vocabulary().terms),
                                       termCentric.bkTreeMaxDistance(), termCentric.config());
  const float cbw = session.effectiveCbw();
  const float floor = session.effectiveMinSimilarity();

  auto t0 = Clock::now();
  const auto detections = session.spotter().spotKeywordsFromLogProbs(spotted.logProbs, spotted.frameDuration,
                                                                      session.vocabulary(), std::nullopt);
  const double spotting = secondsSince(t0);
  t0 = Clock::now();
  const auto byTerm = termCentric.ctcTokenRescore(transcript.text, transcript.timings, spotted.logProbs,
                                                  spotted.frameDuration, cbw, 0.5, floor);
  const double termSeconds = secondsSince(t0);
  t0 = Clock::now();
  const auto byWord = wordCentric.ctcTokenRescore(transcript.text, transcript.timings, spotted.logProbs,
                                                  spotted.frameDuration, cbw, 0.5, floor);
  const double wordSeconds = secondsSince(t0);
  const auto evaluated = [&](const VocabularyRescorer& rescorer) {
    return rescorer
        .ctcTokenEvaluateCandidates(transcript.text, transcript.timings, spotted.logProbs, spotted.frameDuration, cbw,
                                    0.5, floor)
        .candidates.size();
  };
  std::printf("%6d terms, one %zu-frame matrix: spotting every term %.3f s (%zu detections); term-centric pass "
              "%.3f s (%zu candidates, %zu replaced); word-centric pass over a term index %.3f s (%zu candidates, "
              "%zu replaced): %.1fx\n",
              termCount, spotted.logProbs.size(), spotting, detections.detections.size(), termSeconds,
              evaluated(termCentric), byTerm.replacements.size(), wordSeconds, evaluated(wordCentric),
              byWord.replacements.size(), termSeconds / wordSeconds);
  std::fflush(stdout);
}

template <typename Body>
void inChild(Body body) {
  const pid_t child = fork();
  if (child == 0) {
    body();
    std::_Exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is printed, piped too
  if (argc < 2) {
    std::fprintf(stderr, "usage: vocabulary-boosting-bench <work directory> [--size large|small] [--terms N,...] "
                         "[--threads T] [--minutes M]\n");
    return 2;
  }
  sonarelle::AppLogger::setMinimumLevel(sonarelle::AppLogger::Level::warning);
  const fs::path work = fs::absolute(argv[1]);
  std::string sizeName = "large", termList = "10,100,1000";
  int threads = 4;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--size") sizeName = argv[i + 1];
    else if (flag == "--terms") termList = argv[i + 1];
    else if (flag == "--threads") threads = std::atoi(argv[i + 1]);
    else if (flag == "--minutes") gMinutes = std::atof(argv[i + 1]);
  }
  // The session reads its tokenizer from the default CTC folder: put that under the work directory.
  platform::setEnvironmentValue("XDG_DATA_HOME", (work / ("data-" + sizeName)).string());
  const fs::path folder = sonarelle::CtcModels::defaultCacheDirectory(sonarelle::CtcModelVariant::ctc110m);
  fs::create_directories(folder);
  ctc_bench::writeMel(folder / "MelSpectrogram.mlmodelc");
  const long parameters = ctc_bench::writeEncoder(folder / "AudioEncoder.mlmodelc", ctc_bench::sizeNamed(sizeName));
  ctc_bench::writeVocabulary(folder);
  writeTokenizer(folder);
  std::printf("encoder %s: %.1f M parameters, %d threads; %.0f minutes of audio, %d words\n", sizeName.c_str(),
              parameters / 1e6, threads, gMinutes, words());
  std::fflush(stdout);

  std::stringstream terms(termList);
  for (std::string item; std::getline(terms, item, ',');) {
    inChild([&] { runTerms(folder, std::atoi(item.c_str()), threads); });
  }
  inChild([&] { comparePasses(folder, 1000, threads); });
  return 0;
}
