// multilingual-streaming-bench: the multilingual recogniser's vocabulary bias, its loading and its
// streaming.
//
//   multilingual-streaming-bench <work directory> [--steps N] [--layers L] [--minutes M]
//                                [--memory-minutes A,B] [--only bias|loading|streaming|memory]
//                                [--rescue]
//
// Bias: 1,000 terms of one to three words (one in ten CJK) over a 13,087-piece vocabulary. It
// prints the construction time, then the time per decode step of observe, candidates() and
// selectToken over a 13,088-logit row, against a reference that rescans every entry at every
// step (the same candidates, checked equal).
// The directory: packages of an int8 encoder of L layers of 1024 (12 by default, half the real
// depth; 8 heads, feed-forward 4096, caches [1,L,56,1024] and [1,L,1024,8], "encoder_proj" 640),
// a decoder of two LSTM layers of 640, and the joint bare, fused with the decoder and batched
// over K = 8 frames, all over 13,088 logits. Written once into the work directory and calibrated
// on espeak-ng speech (see prepareDirectory); later runs reuse it.
// Loading: loaded and warmed on the first run (compiling) against the second run (the compiled
// copies beside the packages).
// Streaming: M minutes (2 by default) of espeak-ng speech in 1,120 ms chunks, with the next-chunk
// prefetch and speculative decoding each off and on: latency per chunk (median, 95th
// percentile), real-time factor, and the time outside model predictions against the time inside
// them. Memory: resident memory of one long stream after A and B minutes (1 and 5; the defaults
// keep a whole run within 10 minutes on 8 cores, --minutes 5 --memory-minutes 2,20 is the long form).
// The blank-span rescue is off unless --rescue is given (see main).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "BenchmarkNetworks.h"
#include "Foundation/Environment.h"
#include "Foundation/UnicodeText.h"
#include "ModelRuntimeTestSupport/ScopedModelLoadHook.h"
#include "NemotronMultilingualFixtures.h"
#include "OutputRecorder.h"
#include "Shared/AppLogger.h"
#include "StreamingBenchModels.h"
#include "TdtBenchFrontEnd.h"
#include "TimedModel.h"

namespace sonarelle {

// The bench's view of the recogniser's token choice.
struct StreamingNemotronMultilingualAsrManagerTesting {
  static int selectToken(StreamingNemotronMultilingualAsrManager& m, const platform::MLMultiArray& logits) {
    return m.selectToken(logits);
  }
  static void observe(StreamingNemotronMultilingualAsrManager& m, int token) { m.vocabularyBias_->observe(token); }
};

}  // namespace sonarelle

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using sonarelle::CustomVocabularyTerm;
using sonarelle::NemotronVocabularyBias;
using Manager = sonarelle::StreamingNemotronMultilingualAsrManager;
using Access = sonarelle::StreamingNemotronMultilingualAsrManagerTesting;

constexpr int kVocabulary = 13087;
constexpr int kTerms = 1000;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string syllable(std::mt19937& random) {
  static const char* const onsets[] = {"b", "k", "d", "f", "g", "l", "m", "n", "p", "r", "s", "t", "v", "z", "br", "st"};
  static const char* const vowels[] = {"a", "e", "i", "o", "u", "ai", "ou"};
  return std::string(onsets[random() % 16]) + vowels[random() % 7];
}

std::string word(std::mt19937& random) {
  std::string text;
  const int syllables = 1 + static_cast<int>(random() % 3);
  for (int i = 0; i < syllables; ++i) text += syllable(random);
  return text;
}

std::string cjkWord(std::mt19937& random) {
  std::u32string scalars;
  for (int i = 0; i < 2 + static_cast<int>(random() % 2); ++i) scalars.push_back(U'\u4e00' + random() % 400);
  return platform::UnicodeText::fromUnicodeScalars(scalars);
}

// Pieces as a sentence-piece vocabulary holds them: word starts with the marker, syllables,
// single letters and CJK characters; the rest filler. The terms are spelled from the same stock.
std::map<int, std::string> vocabularyPieces(std::mt19937& random) {
  std::map<int, std::string> pieces;
  std::vector<std::string> stock;
  for (char c = 'a'; c <= 'z'; ++c) stock.emplace_back(1, c);
  for (int i = 0; i < 4000; ++i) stock.push_back(syllable(random));
  for (int i = 0; i < 3000; ++i) stock.push_back(word(random));
  for (int i = 0; i < 400; ++i) stock.push_back(platform::UnicodeText::fromUnicodeScalars(std::u32string(1, U'\u4e00' + i)));
  int id = 0;
  for (const std::string& piece : stock) {
    if (id + 1 >= kVocabulary) break;
    pieces[id++] = piece;
    pieces[id++] = "\u2581" + piece;
  }
  while (id < kVocabulary) {
    pieces[id] = "<x" + std::to_string(id) + ">";
    ++id;
  }
  return pieces;
}

std::vector<CustomVocabularyTerm> terms(std::mt19937& random) {
  std::vector<CustomVocabularyTerm> out;
  for (int i = 0; i < kTerms; ++i) {
    std::string text;
    if (i % 10 == 0) {
      text = cjkWord(random);
    } else {
      const int words = 1 + static_cast<int>(random() % 3);
      for (int w = 0; w < words; ++w) {
        if (w) text += ' ';
        text += word(random);
      }
      text[0] = static_cast<char>(text[0] - 'a' + 'A');
    }
    out.emplace_back(text, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  }
  return out;
}

// Candidates recomputed from scratch at every step: every entry against every suffix of the text
// emitted so far, every prefix looked up in the piece index.
class ReferenceBias {
 public:
  ReferenceBias(const std::vector<CustomVocabularyTerm>& terms, const std::map<int, std::string>& pieces) {
    for (const CustomVocabularyTerm& term : terms) {
      for (const std::string& surface : NemotronVocabularyBias::usableSurfaces(term, 4.5f)) {
        entries_.push_back(NemotronVocabularyBias::pieceForm(surface));
      }
    }
    for (const auto& [id, piece] : pieces) {
      if (piece.size() >= 2 && piece.front() == '<' && piece.back() == '>') continue;
      const std::u32string key = NemotronVocabularyBias::normalised(piece);
      idsByPiece_[key].push_back(id);
      pieceById_[id] = key;
    }
  }

  void observe(int id) {
    const auto found = pieceById_.find(id);
    if (found != pieceById_.end()) emitted_ += found->second;
  }

  std::map<int, float> candidates() const {
    std::map<int, float> out;
    for (const std::u32string& entry : entries_) {
      for (std::size_t matched = 0; matched <= std::min(entry.size(), emitted_.size()); ++matched) {
        if (emitted_.compare(emitted_.size() - matched, matched, entry, 0, matched) != 0) continue;
        std::u32string prefix;
        std::size_t letters = 0;
        for (std::size_t i = matched; i < entry.size(); ++i) {
          prefix.push_back(entry[i]);
          if (entry[i] != U'\u2581') ++letters;
          if (prefix == U"\u2581") continue;
          if (matched == 0 && entry.front() == U'\u2581' && letters < 2) continue;
          const auto ids = idsByPiece_.find(prefix);
          if (ids == idsByPiece_.end()) continue;
          for (const int id : ids->second) out[id] = 4.5f;
        }
      }
    }
    return out;
  }

 private:
  std::vector<std::u32string> entries_;
  std::unordered_map<std::u32string, std::vector<int>> idsByPiece_;
  std::unordered_map<int, std::u32string> pieceById_;
  std::u32string emitted_;
};

// The steps of a transcript that spells some terms among other words: a run of blanks (no new
// token), then the pieces of a word.
std::vector<int> transcript(const std::vector<CustomVocabularyTerm>& terms, const std::map<int, std::string>& pieces,
                            int steps, std::mt19937& random) {
  std::unordered_map<std::string, int> idOf;
  for (const auto& [id, piece] : pieces) idOf.emplace(piece, id);
  std::vector<int> out;
  while (static_cast<int>(out.size()) < steps) {
    for (int blank = 0; blank < 3; ++blank) out.push_back(-1);
    const std::string text = platform::UnicodeText::lowercased(terms[random() % terms.size()].text());
    // Each word greedily as the longest pieces, the first with the word marker.
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find(' ', start);
      if (end == std::string::npos) end = text.size();
      const std::string spelled = text.substr(start, end - start);
      std::size_t at = 0;
      bool first = true;
      while (at < spelled.size()) {
        std::size_t length = spelled.size() - at;
        for (; length > 0; --length) {
          const std::string piece = (first ? "\u2581" : "") + spelled.substr(at, length);
          if (const auto found = idOf.find(piece); found != idOf.end()) {
            out.push_back(found->second);
            break;
          }
        }
        at += length > 0 ? length : 1;
        first = false;
      }
      start = end + 1;
    }
  }
  out.resize(static_cast<std::size_t>(steps));
  return out;
}

void benchBias(const fs::path& work, int steps) {
  std::mt19937 random(7);
  const std::map<int, std::string> pieces = vocabularyPieces(random);
  const std::vector<CustomVocabularyTerm> vocabulary = terms(random);
  const std::vector<int> tokens = transcript(vocabulary, pieces, steps, random);

  // A loaded recogniser with this vocabulary (the tiny fixture models; only the tokenizer counts).
  const fs::path directory = work / "bias";
  sonarelle::testing::writeMultilingualDirectory(directory, {sonarelle::testing::MultilingualAsset::encoder,
                                                             sonarelle::testing::MultilingualAsset::decoderJoint});
  std::ofstream(directory / "metadata.json", std::ios::trunc)
      << R"({"mel_features": 8, "chunk_mel_frames": 16, "pre_encode_cache": 3, "total_mel_frames": 19,)"
      << R"( "encoder_dim": 4, "decoder_hidden": 8, "decoder_layers": 1, "vocab_size": 13087,)"
      << R"( "cache_channel_shape": [1, 1, 2, 4], "cache_time_shape": [1, 1, 4, 2]})";
  {
    std::ofstream tokenizer(directory / "tokenizer.json", std::ios::trunc);
    tokenizer << "{";
    for (const auto& [id, piece] : pieces) tokenizer << (id ? ", " : "") << "\"" << id << "\": \"" << piece << "\"";
    tokenizer << ", \"13087\": \"<blank>\"}";
  }
  Manager manager;
  manager.loadModels(directory);

  auto start = Clock::now();
  const int constructions = 5;
  for (int i = 0; i < constructions; ++i) {
    auto bias = NemotronVocabularyBias::make(vocabulary, pieces, 4.5f);
    if (!bias) std::printf("no bias\n");
  }
  const double construction = secondsSince(start) / constructions;
  ReferenceBias reference(vocabulary, pieces);

  // Equal candidates over the transcript.
  auto bias = NemotronVocabularyBias::make(vocabulary, pieces, 4.5f);
  int mismatches = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(tokens.size(), 400); ++i) {
    if (tokens[i] >= 0) {
      bias->observe(tokens[i]);
      reference.observe(tokens[i]);
    }
    std::map<int, float> fast;
    for (const auto& candidate : bias->candidates()) fast[candidate.tokenId] = candidate.boost;
    if (fast != reference.candidates()) ++mismatches;
  }

  auto logits = platform::MLMultiArray::make({1, 1, 1, kVocabulary + 1}, platform::MLMultiArrayDataType::float32);
  float* scores = static_cast<float*>(logits->dataPointer());
  for (int v = 0; v <= kVocabulary; ++v) scores[v] = static_cast<float>(random() % 1000) * 0.001f;
  scores[kVocabulary] = 6.0f;

  manager.setCustomVocabulary(vocabulary);
  long checksum = 0;
  start = Clock::now();
  for (const int token : tokens) {
    if (token >= 0) Access::observe(manager, token);
    checksum += Access::selectToken(manager, *logits);
  }
  const double fastStep = secondsSince(start) / static_cast<double>(tokens.size());

  ReferenceBias timedReference(vocabulary, pieces);
  const int referenceSteps = std::min<int>(static_cast<int>(tokens.size()), 300);
  start = Clock::now();
  for (int i = 0; i < referenceSteps; ++i) {
    if (tokens[static_cast<std::size_t>(i)] >= 0) timedReference.observe(tokens[static_cast<std::size_t>(i)]);
    const std::map<int, float> candidates = timedReference.candidates();
    int pick = kVocabulary;
    float best = scores[kVocabulary];
    for (const auto& [id, boost] : candidates) {
      if (scores[id] + boost > best) {
        best = scores[id] + boost;
        pick = id;
      }
    }
    checksum += pick;
  }
  const double referenceStep = secondsSince(start) / referenceSteps;

  std::printf("bias: %d terms, %d pieces, %zu steps (%d with a token)\n", kTerms, kVocabulary, tokens.size(),
              static_cast<int>(std::count_if(tokens.begin(), tokens.end(), [](int t) { return t >= 0; })));
  std::printf("  construction            %10.3f ms\n", construction * 1e3);
  std::printf("  step (observe, candidates, selectToken) %8.2f us\n", fastStep * 1e6);
  std::printf("  reference step (rescan every entry)    %8.2f us   ratio %.1fx\n", referenceStep * 1e6,
              referenceStep / fastStep);
  std::printf("  candidate mismatches against the reference: %d of 400 steps (checksum %ld)\n", mismatches, checksum);
}

// --- A directory of realistic size: 128 mels, 121 frames, an int8 encoder of L layers of width
// 1024 (feed-forward 4096, 8 heads, 12 layers by default: half the real depth) with caches
// [1,L,56,1024] and [1,L,1024,8] and "encoder_proj" 640, LSTM 2 × 640, 13,087 tokens and the
// blank, the batched joint over K = 8 frames ---

constexpr int kWidth = 1024;
constexpr int kProjection = 640;
constexpr int kLogits = kVocabulary + 1;
constexpr int kAttentionCache = 56;
constexpr int kBatchedJointK = 8;
constexpr int kPrompts = 128;
// What the joints' blank bias is set for on the calibration speech.
constexpr double kTokensPerSecond = 3.5;

void writeTokenizerAndMetadata(const fs::path& directory, const std::map<int, std::string>& pieces, int layers) {
  fs::create_directories(directory);
  std::ofstream(directory / "metadata.json")
      << R"({"mel_features": 128, "chunk_mel_frames": 112, "pre_encode_cache": 9, "total_mel_frames": 121,)"
      << R"( "vocab_size": 13087, "encoder_dim": 1024, "decoder_hidden": 640, "decoder_layers": 2,)"
      << R"( "cache_channel_shape": [1, )" << layers << ", " << kAttentionCache << R"(, 1024],)"
      << R"( "cache_time_shape": [1, )" << layers << R"(, 1024, 8], "num_prompts": )" << kPrompts << ","
      << R"( "prompt_dictionary": {"auto": 101, "en": 0, "fr": 1}, "lang_tag_token_ids": []})";
  std::ofstream tokenizer(directory / "tokenizer.json");
  tokenizer << "{";
  for (const auto& [id, piece] : pieces) tokenizer << (id ? ", " : "") << "\"" << id << "\": \"" << piece << "\"";
  tokenizer << ", \"13087\": \"<blank>\"}";
}

// The joints' packages (bare, fused with the decoder, batched), the compiled copies of earlier
// ones removed.
void writeJoints(const fs::path& directory, const streaming_bench::JointWeights& w) {
  for (const char* name : {"joint", "decoder_joint", "joint_noencproj_batched"}) {
    fs::remove_all(directory / (std::string(name) + ".mlmodelc"));
  }
  streaming_bench::writeJoint(directory / "joint.mlpackage", w, "encoder", "decoder", false);
  streaming_bench::writeDecoderJoint(directory / "decoder_joint.mlpackage", w, 2);
  streaming_bench::writeBatchedJoint(directory / "joint_noencproj_batched.mlpackage", w, kBatchedJointK);
}

// The encoder's package, its frames normalised per channel when a mean is given; returns its
// parameters.
long writeEncoder(const fs::path& directory, int layers, const streaming_bench::JointWeights& w,
                  std::vector<float> mean, std::vector<float> scale) {
  fs::remove_all(directory / "encoder.mlmodelc");
  streaming_bench::NemotronEncoder encoder;
  encoder.layers = layers;
  encoder.attentionCache = kAttentionCache;
  encoder.prompts = kPrompts;
  encoder.masksCache = true;
  encoder.frameMean = std::move(mean);
  encoder.frameScale = std::move(scale);
  encoder.projection = &w;
  return streaming_bench::writeNemotronEncoder(directory / "encoder.mlpackage", encoder);
}

std::vector<float> speechOf(const fs::path& work, double minutes);

struct Emission {
  double tokensPerSecond = 0;
  double tokensPerEmittingFrame = 0;
};

// How the second half of `audio` emits (the first frames of a stream, over caches still empty,
// are unlike the rest), with prefetch off and speculative decoding on (so the bare decoder runs);
// with recorders, the encoder's frames and the decoder's outputs are kept.
Emission emission(const fs::path& directory, const std::vector<float>& audio,
                       std::shared_ptr<benchmark_support::OutputRecorder>* frames,
                       std::shared_ptr<benchmark_support::OutputRecorder>* predictions) {
  platform::setEnvironmentValue("SONARELLE_DISABLE_TRIPLE_STAGE", "1");
  platform::unsetEnvironmentValue("SONARELLE_ENABLE_SMART_SPECULATIVE");
  const platform::ScopedModelLoadHook hook([&](std::shared_ptr<platform::MLModel> model, const fs::path& path) {
    const std::string name = path.stem().string();
    if (frames && name == "encoder") {
      *frames = std::make_shared<benchmark_support::OutputRecorder>(model, "encoded");
      return std::shared_ptr<platform::MLModel>(*frames);
    }
    if (predictions && name == "decoder") {
      *predictions = std::make_shared<benchmark_support::OutputRecorder>(model, "decoder_out");
      return std::shared_ptr<platform::MLModel>(*predictions);
    }
    return model;
  });
  Manager manager;
  manager.loadModels(directory);
  if (frames) (*frames)->columns.clear();  // the warm-up's
  if (predictions) (*predictions)->columns.clear();
  manager.process(audio);
  const double half = static_cast<double>(audio.size()) / 16000.0 / 2;
  std::set<double> emitting;
  std::size_t tokens = 0;
  for (const auto& timing : manager.finishWithTokenTimings().second) {
    if (timing.startTime < half) continue;
    emitting.insert(timing.startTime);
    ++tokens;
  }
  return {static_cast<double>(tokens) / half,
          static_cast<double>(tokens) / static_cast<double>(std::max<std::size_t>(1, emitting.size()))};
}

// The directory of `layers` encoder layers, written unless a finished one is there: first with
// raw encoder frames; then the frames of 48 s of speech set the encoder's per-channel
// normalisation (a random encoder's frames are much alike) and the joints' blank bias, which is
// set again until the second half of the speech gives about kTokensPerSecond. Returns the
// parameter count.
long prepareDirectory(const fs::path& work, const fs::path& directory, int layers) {
  {
    std::ifstream marker(directory / "complete");
    int writtenLayers = 0;
    long parameters = 0;
    if (marker >> writtenLayers >> parameters && writtenLayers == layers) return parameters;
  }
  const auto start = Clock::now();
  fs::remove_all(directory);
  std::mt19937 random(7);
  writeTokenizerAndMetadata(directory, vocabularyPieces(random), layers);
  streaming_bench::JointWeights w = streaming_bench::jointWeights(kWidth, kLogits, {});
  // The joint's decision from the frame alone (the prediction network still runs at full cost):
  // with random weights the LSTM drifts, after some hundred tokens, into states in which the
  // blank always wins, and a long stream would stop emitting.
  std::fill(w.prediction.begin(), w.prediction.end(), 0.0f);
  long parameters = writeEncoder(directory, layers, w, {}, {});
  parameters += streaming_bench::writeDecoder(directory / "decoder.mlpackage", kLogits, 2, "token", "token_length",
                                              "decoder_out");
  writeJoints(directory, w);
  const std::vector<float> audio = speechOf(work, 48.0 / 60);
  std::shared_ptr<benchmark_support::OutputRecorder> encoded, predicted;
  emission(directory, audio, &encoded, &predicted);

  // The second half's frames: until the attention cache is full the encoder sees zeros.
  std::vector<std::vector<float>> frames(encoded->columns.begin() + static_cast<std::ptrdiff_t>(encoded->columns.size() / 2),
                                         encoded->columns.end());
  std::vector<float> mean(kWidth), scale(kWidth);
  for (std::size_t d = 0; d < kWidth; ++d) {
    double m = 0, squares = 0;
    for (const auto& f : frames) m += f[d];
    m /= static_cast<double>(frames.size());
    for (const auto& f : frames) squares += (f[d] - m) * (f[d] - m);
    mean[d] = static_cast<float>(m);
    scale[d] = static_cast<float>(1.0 / std::sqrt(squares / static_cast<double>(frames.size()) + 1e-6));
  }
  for (auto& f : frames) {
    for (std::size_t d = 0; d < kWidth; ++d) f[d] = (f[d] - mean[d]) * scale[d];
  }
  std::vector<std::vector<float>> some;
  const auto& outputs = predicted->columns;
  for (std::size_t i = 0; i < outputs.size(); i += std::max<std::size_t>(1, outputs.size() / 50)) some.push_back(outputs[i]);
  if (some.empty()) throw std::runtime_error("calibration: the decoder never ran");
  writeEncoder(directory, layers, w, mean, scale);

  // Random weights barely tell one emitted token from the next, so a frame that emits at all
  // emits up to the per-frame cap, and the decoder's states drift from the recorded ones: the
  // lead of the blank is first estimated from the recorded frames, then searched on the speech
  // (stepped out until the target is bracketed, then bisected).
  double lead = streaming_bench::blankLead(w, frames, some, kTokensPerSecond * 0.08 / 10), rate = 0, step = 0.25;
  std::optional<double> low, high;  // leads that gave too many and too few tokens
  const float baseBias = w.outputBias.back();
  for (int round = 0; round < 8; ++round) {
    w.outputBias.back() = baseBias + static_cast<float>(lead);
    writeJoints(directory, w);
    const Emission measured = emission(directory, audio, nullptr, nullptr);
    rate = measured.tokensPerSecond;
    std::printf("  calibration round %d: blank bias %.3f: %.2f tokens a second, %.2f a frame that emits\n", round + 1,
                w.outputBias.back(), rate, measured.tokensPerEmittingFrame);
    std::fflush(stdout);
    if (std::abs(rate - kTokensPerSecond) < 0.3 * kTokensPerSecond) break;
    (rate > kTokensPerSecond ? low : high) = lead;
    if (low && high) {
      lead = (*low + *high) / 2;
    } else {
      lead += rate > kTokensPerSecond ? step : -step;
      step *= 2;
    }
  }
  parameters += (static_cast<long>(kWidth) + kProjection + 2) * kProjection +
                static_cast<long>(kLogits) * (kProjection + 1);
  std::printf("directory written and calibrated in %.0f s: %.1f M parameters; blank bias %.2f, %.2f tokens a second "
              "on the calibration speech\n",
              secondsSince(start), static_cast<double>(parameters) / 1e6, w.outputBias.back(), rate);
  std::ofstream(directory / "complete") << layers << " " << parameters;
  return parameters;
}

double gigabytesOf(const fs::path& directory) {
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  return static_cast<double>(bytes) / 1e9;
}

void benchLoading(const fs::path& directory, int layers, long parameters) {
  for (const char* name : {"encoder", "decoder", "joint", "decoder_joint", "joint_noencproj_batched"}) {
    fs::remove_all(directory / (std::string(name) + ".mlmodelc"));
  }
  const double packages = gigabytesOf(directory);
  double runs[2] = {0, 0};
  for (double& run : runs) {
    Manager manager;
    const auto start = Clock::now();
    manager.loadModels(directory);
    run = secondsSince(start);
  }
  std::printf("loading and warm-up of the directory from packages (encoder of %d int8 layers of %d; decoder,\n"
              "joint, decoder_joint, batched joint over 13,088 logits; %.1f M parameters, %.2f GB of packages)\n",
              layers, kWidth, static_cast<double>(parameters) / 1e6, packages);
  std::printf("  first run, compiling   %8.1f ms\n", runs[0] * 1e3);
  std::printf("  second run, cached     %8.1f ms   ratio %.1fx\n", runs[1] * 1e3, runs[0] / runs[1]);
  // What of the cached run is the runtime's own loading of the five compiled models.
  const auto start = Clock::now();
  for (const char* name : {"encoder", "decoder", "joint", "decoder_joint", "joint_noencproj_batched"}) {
    (void)platform::MLModel::load(directory / (std::string(name) + ".mlmodelc"));
  }
  std::printf("  of which model loads   %8.1f ms\n", secondsSince(start) * 1e3);
}

// --- Streaming ---

struct StreamingRun {
  double rtf = 0;
  double medianChunkMs = 0;
  double p95ChunkMs = 0;
  double insideSeconds = 0;
  double outsideSeconds = 0;
  double tokensPerSecond = 0;
  std::int64_t windows = 0, blankWindows = 0, rescues = 0;
  std::string text;
  std::vector<int> tokensByMinute;
};

void setSwitch(const char* name, bool set, const char* value) {
  if (set) {
    platform::setEnvironmentValue(name, value);
  } else {
    platform::unsetEnvironmentValue(name);
  }
}

StreamingRun stream(const fs::path& directory, const std::vector<float>& audio, bool prefetch, bool speculative) {
  setSwitch("SONARELLE_DISABLE_TRIPLE_STAGE", !prefetch, "1");
  setSwitch("SONARELLE_ENABLE_SMART_SPECULATIVE", !speculative, "0");
  std::vector<std::shared_ptr<benchmark_support::TimedModel>> timed;
  const platform::ScopedModelLoadHook hook([&](std::shared_ptr<platform::MLModel> model, const fs::path&) {
    auto wrapped = std::make_shared<benchmark_support::TimedModel>(std::move(model));
    timed.push_back(wrapped);
    return std::shared_ptr<platform::MLModel>(wrapped);
  });
  Manager manager;
  manager.loadModels(directory);
  for (const auto& model : timed) model->reset();
  constexpr std::size_t kChunk = 17920;
  std::vector<double> chunkSeconds;
  const auto start = Clock::now();
  // A live source: one chunk arrives at a time, so no call has a second chunk to prefetch from
  // unless the caller hands over two; feed two chunks a call as a capture buffer would.
  for (std::size_t i = 0; i < audio.size(); i += 2 * kChunk) {
    const auto end = audio.begin() + static_cast<std::ptrdiff_t>(std::min(audio.size(), i + 2 * kChunk));
    const auto chunkStart = Clock::now();
    manager.process(std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(i), end));
    chunkSeconds.push_back(secondsSince(chunkStart) / 2);
  }
  StreamingRun run;
  auto [text, timings] = manager.finishWithTokenTimings();
  run.text = std::move(text);
  for (const auto& timing : timings) {
    const auto minute = static_cast<std::size_t>(timing.startTime / 60);
    if (run.tokensByMinute.size() <= minute) run.tokensByMinute.resize(minute + 1);
    ++run.tokensByMinute[minute];
  }
  const double wall = secondsSince(start);
  for (const auto& model : timed) run.insideSeconds += model->seconds();
  run.outsideSeconds = wall - run.insideSeconds;
  const double seconds = static_cast<double>(audio.size()) / 16000.0;
  run.rtf = wall / seconds;
  run.tokensPerSecond = static_cast<double>(manager.lastDecodeStats().tokenCount) / seconds;
  run.windows = manager.specWindowsTotal();
  run.blankWindows = manager.specWindowsAllBlank();
  run.rescues = manager.blankRescueCount();
  std::sort(chunkSeconds.begin(), chunkSeconds.end());
  run.medianChunkMs = chunkSeconds[chunkSeconds.size() / 2] * 1e3;
  run.p95ChunkMs = chunkSeconds[chunkSeconds.size() * 95 / 100] * 1e3;
  return run;
}

std::vector<float> speechOf(const fs::path& work, double minutes) {
  const std::vector<float> once = tdtbench::speech(work);
  std::vector<float> audio;
  const auto wanted = static_cast<std::size_t>(minutes * 60 * 16000);
  while (audio.size() < wanted) audio.insert(audio.end(), once.begin(), once.end());
  audio.resize(wanted);
  return audio;
}

double megabytes(const char* field) { return static_cast<double>(benchmark_support::statusKilobytes(field)) / 1024; }

void benchStreaming(const fs::path& work, const fs::path& directory, double minutes) {
  const std::vector<float> audio = speechOf(work, minutes);
  const StreamingRun plain = stream(directory, audio, false, false);
  const StreamingRun prefetched = stream(directory, audio, true, false);
  const StreamingRun speculative = stream(directory, audio, false, true);
  std::printf("streaming %.1f min of espeak-ng speech in 1,120 ms chunks (same directory, %.2f tokens a second, "
              "%lld spans rescued)\n",
              minutes, plain.tokensPerSecond, static_cast<long long>(plain.rescues));
  std::printf("  tokens in each minute:");
  for (const int count : plain.tokensByMinute) std::printf(" %d", count);
  std::printf("\n  prefetch off, speculative off: chunk median %.1f ms, p95 %.1f ms, RTF %.4f\n", plain.medianChunkMs,
              plain.p95ChunkMs, plain.rtf);
  std::printf("    time outside predictions / inside: %.2f s / %.2f s = %.2f %%\n", plain.outsideSeconds,
              plain.insideSeconds, 100 * plain.outsideSeconds / plain.insideSeconds);
  std::printf("  prefetch on:    chunk median %.1f ms, p95 %.1f ms, RTF %.4f   ratio on/off %.2f   same text %s\n",
              prefetched.medianChunkMs, prefetched.p95ChunkMs, prefetched.rtf, prefetched.rtf / plain.rtf,
              prefetched.text == plain.text ? "yes" : "NO");
  std::printf("  speculative on: chunk median %.1f ms, p95 %.1f ms, RTF %.4f   ratio on/off %.2f   same text %s"
              "   (%lld windows of %d, %lld all blank)\n",
              speculative.medianChunkMs, speculative.p95ChunkMs, speculative.rtf, speculative.rtf / plain.rtf,
              speculative.text == plain.text ? "yes" : "NO", static_cast<long long>(speculative.windows),
              kBatchedJointK, static_cast<long long>(speculative.blankWindows));
}

// One long stream with the defaults (prefetch and speculative decoding on): resident memory and
// its high-water mark once the first and the second span are in. Best in a process of its own,
// so earlier runs' peaks do not hide this stream's.
void benchMemory(const fs::path& work, const fs::path& directory, double memoryFirst, double memorySecond) {
  platform::unsetEnvironmentValue("SONARELLE_DISABLE_TRIPLE_STAGE");
  platform::unsetEnvironmentValue("SONARELLE_ENABLE_SMART_SPECULATIVE");
  const std::vector<float> once = tdtbench::speech(work);
  Manager manager;
  manager.loadModels(directory);
  std::printf("memory of one stream (loaded: resident %.1f MB, peak %.1f MB)\n", megabytes("VmRSS:"),
              megabytes("VmHWM:"));
  double fed = 0;
  const double marks[2] = {memoryFirst * 60, memorySecond * 60};
  for (const double mark : marks) {
    const auto start = Clock::now();
    const double from = fed;
    while (fed < mark) {
      manager.process(once);
      fed += static_cast<double>(once.size()) / 16000.0;
    }
    std::printf("  after %4.1f min: resident %.1f MB, peak %.1f MB, %zu token ids held (RTF of the span %.3f)\n",
                fed / 60, megabytes("VmRSS:"), megabytes("VmHWM:"), manager.getTokenTimings().size(),
                secondsSince(start) / (fed - from));
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <work directory> [--steps N] [--layers L] [--minutes M] [--memory-minutes A,B] "
                         "[--only bias|loading|streaming|memory] [--rescue]\n", argv[0]);
    return 2;
  }
  int steps = 20000;
  int layers = 12;
  double minutes = 2;
  double memoryFirst = 1;
  double memorySecond = 5;
  std::string only;
  bool rescue = false;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--rescue") rescue = true;
    if (i + 1 == argc) break;
    if (std::string(argv[i]) == "--steps") steps = std::stoi(argv[i + 1]);
    if (std::string(argv[i]) == "--layers") layers = std::stoi(argv[i + 1]);
    if (std::string(argv[i]) == "--minutes") minutes = std::stod(argv[i + 1]);
    if (std::string(argv[i]) == "--only") only = argv[i + 1];
    if (std::string(argv[i]) == "--memory-minutes") {
      const std::string value = argv[i + 1];
      memoryFirst = std::stod(value.substr(0, value.find(',')));
      memorySecond = std::stod(value.substr(value.find(',') + 1));
    }
  }
  sonarelle::AppLogger::setMirrorsToConsole(false);
  // Random weights leave many spans of speech without a lexical token, which a real model
  // rarely does; the rescue would then re-decode far more audio than it does in use.
  if (!rescue) platform::setEnvironmentValue("SONARELLE_DISABLE_BLANK_RESCUE", "1");
  const fs::path work = argv[1];
  fs::create_directories(work);
  const auto wanted = [&](const char* part) { return only.empty() || only == part; };
  try {
    if (wanted("bias")) benchBias(work, steps);
    if (only == "bias") return 0;
    const fs::path directory = work / "realistic";
    const long parameters = prepareDirectory(work, directory, layers);
    if (wanted("loading")) benchLoading(directory, layers, parameters);
    if (wanted("streaming")) benchStreaming(work, directory, minutes);
    if (wanted("memory")) benchMemory(work, directory, memoryFirst, memorySecond);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "failed: %s\n", error.what());
    return 1;
  }
  return 0;
}
