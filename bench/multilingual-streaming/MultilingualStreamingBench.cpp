// multilingual-streaming-bench: the multilingual recogniser's vocabulary bias and its loading.
//
//   multilingual-streaming-bench <work directory> [--steps N] [--layers L] [--minutes M]
//                                [--memory-minutes A,B]
//
// Bias: 1,000 terms of one to three words (one in ten CJK) over a 13,087-piece vocabulary. It
// prints the construction time, then the time per decode step of observe, candidates() and
// selectToken over a 13,088-logit row, against a reference that rescans every entry at every
// step (the same candidates, checked equal). Loading: a directory of realistic size, all packages
// (an encoder of L transformer layers of 1024, 4 by default, and the decoder models over 13,088
// logits), loaded and warmed on the first run (compiling) against the second run (the compiled
// copies beside the packages).
// Streaming: M minutes (5 by default) of espeak-ng speech through the same directory in 1,120 ms
// chunks, with the next-chunk prefetch and speculative decoding each off and on: latency per
// chunk (median, 95th percentile), real-time factor, and the time outside model predictions
// against the time inside them. Then resident memory of one long stream after A and B minutes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "BenchmarkNetworks.h"
#include "Foundation/Environment.h"
#include "ModelRuntimeTestSupport/ScopedModelLoadHook.h"
#include "TdtBenchFrontEnd.h"
#include "TimedModel.h"
#include "ModelRuntime/Builder/ModelBuilder.h"
#include "Foundation/UnicodeText.h"
#include "NemotronMultilingualFixtures.h"
#include "Shared/AppLogger.h"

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

// --- A directory of realistic size: the default geometry (128 mels, 121 frames, width 1024,
// LSTM 2 × 640, 13,087 tokens and the blank, caches [1,24,56,1024] and [1,24,1024,8]) ---

using platform::mil::DataType;
using platform::mil::ModelBuilder;
using Value = platform::mil::BuilderValue;

constexpr int kWidth = 1024;
constexpr int kProjection = 640;
constexpr int kLogits = kVocabulary + 1;

void writeTokenizerAndMetadata(const fs::path& directory, const std::map<int, std::string>& pieces) {
  fs::create_directories(directory);
  std::ofstream(directory / "metadata.json")
      << R"({"mel_features": 128, "chunk_mel_frames": 112, "pre_encode_cache": 9, "total_mel_frames": 121,)"
      << R"( "vocab_size": 13087, "encoder_dim": 1024, "decoder_hidden": 640, "decoder_layers": 2,)"
      << R"( "prompt_dictionary": {"auto": 101, "en": 0, "fr": 1}, "lang_tag_token_ids": []})";
  std::ofstream tokenizer(directory / "tokenizer.json");
  tokenizer << "{";
  for (const auto& [id, piece] : pieces) tokenizer << (id ? ", " : "") << "\"" << id << "\": \"" << piece << "\"";
  tokenizer << ", \"13087\": \"<blank>\"}";
}

void writeEncoder(const fs::path& path, int layers) {
  ModelBuilder builder;
  auto& f = builder.function();
  benchmark_support::TransformerLayers t(f, 11);
  auto mel = f.input("mel", DataType::fp32, {1, 128, 121});
  f.input("mel_length", DataType::int32, {1});
  f.input("prompt_id", DataType::int32, {1});
  auto channel = f.input("cache_channel", DataType::fp32, {1, 24, 56, kWidth});
  auto time = f.input("cache_time", DataType::fp32, {1, 24, kWidth, 8});
  auto length = f.input("cache_len", DataType::int32, {1});
  auto chunk = f.op("slice_by_index", {{"x", mel}, {"begin", f.ints({0, 0, 9})}, {"end", f.ints({1, 128, 121})}});
  // Eight mel frames per encoder frame: [1, 14, 1024].
  auto frames = t.reshape(t.transpose(chunk, {0, 2, 1}), {1, 14, kWidth});
  auto x = t.linear(frames, "in", kWidth, kWidth);
  for (int layer = 0; layer < layers; ++layer) {
    const std::string name = "layer" + std::to_string(layer);
    x = t.attentionBlock(x, std::nullopt, name + ".attention", kWidth, 16);
    x = t.feedForward(x, name + ".ff", kWidth, 4 * kWidth);
  }
  f.output(t.transpose(x, {0, 2, 1}), "encoded");
  f.output(t.linear(x, "projection", kWidth, kProjection), "encoder_proj");
  f.output(f.op("add", {{"x", channel}, {"y", f.scalar(1.0f)}}), "cache_channel_out");
  f.output(f.op("add", {{"x", time}, {"y", f.scalar(1.0f)}}), "cache_time_out");
  f.output(f.op("add", {{"x", length}, {"y", f.scalar(1)}}), "cache_len_out");
  builder.writePackage(path.string());
}

// The prediction network's part: the token's embedding [1, 1, 640]; the state passes through.
Value embedded(benchmark_support::TransformerLayers& t, platform::mil::ModelFunctionBuilder& f) {
  auto token = f.input("token", DataType::int32, {1, 1});
  f.input("token_length", DataType::int32, {1});
  auto h = f.input("h_in", DataType::fp32, {2, 1, kProjection});
  auto c = f.input("c_in", DataType::fp32, {2, 1, kProjection});
  auto table = t.weight("embedding", {kLogits, kProjection}, 0.1f);
  auto row = f.op("gather", {{"x", table}, {"indices", t.reshape(token, {1})}, {"axis", f.scalar(0)}});
  f.output(f.op("tanh", {{"x", h}}), "h_out");
  f.output(f.op("tanh", {{"x", c}}), "c_out");
  return t.reshape(row, {1, 1, kProjection});
}

// Joint over an encoder feature [1, 1, width] and a decoder feature [1, 1, 640]: [1, 1, 13088].
Value joined(benchmark_support::TransformerLayers& t, platform::mil::ModelFunctionBuilder& f, Value encoder,
             int64_t width, Value decoder) {
  auto sum = t.add(t.linear(encoder, "joint.enc", width, kProjection), t.linear(decoder, "joint.dec", kProjection, kProjection));
  return t.linear(f.op("relu", {{"x", sum}}), "joint.out", kProjection, kLogits);
}

void writeDecoderModels(const fs::path& directory) {
  {
    ModelBuilder builder;
    auto& f = builder.function();
    benchmark_support::TransformerLayers t(f, 12);
    auto row = embedded(t, f);
    f.output(f.op("tile", {{"x", t.transpose(row, {0, 2, 1})}, {"reps", f.ints({1, 1, 2})}}), "decoder_out");
    builder.writePackage((directory / "decoder.mlpackage").string());
  }
  {
    ModelBuilder builder;
    auto& f = builder.function();
    benchmark_support::TransformerLayers t(f, 13);
    auto encoder = t.transpose(f.input("encoder", DataType::fp32, {1, kWidth, 1}), {0, 2, 1});
    auto decoder = t.transpose(f.input("decoder", DataType::fp32, {1, kProjection, 1}), {0, 2, 1});
    f.output(t.reshape(joined(t, f, encoder, kWidth, decoder), {1, 1, 1, kLogits}), "logits");
    builder.writePackage((directory / "joint.mlpackage").string());
  }
  {
    ModelBuilder builder;
    auto& f = builder.function();
    benchmark_support::TransformerLayers t(f, 14);
    auto row = embedded(t, f);
    auto encoder = t.transpose(f.input("encoder", DataType::fp32, {1, kWidth, 1}), {0, 2, 1});
    f.output(t.reshape(joined(t, f, encoder, kWidth, row), {1, 1, 1, kLogits}), "logits");
    builder.writePackage((directory / "decoder_joint.mlpackage").string());
  }
  {
    ModelBuilder builder;
    auto& f = builder.function();
    benchmark_support::TransformerLayers t(f, 15);
    auto projection = f.input("encoder_proj", DataType::fp32, {1, 4, kProjection});
    auto decoder = t.transpose(f.input("decoder", DataType::fp32, {1, kProjection, 1}), {0, 2, 1});
    f.output(t.reshape(joined(t, f, projection, kProjection, decoder), {1, 4, 1, kLogits}), "logits");
    builder.writePackage((directory / "joint_noencproj_batched.mlpackage").string());
  }
}

void benchLoading(const fs::path& work, int layers) {
  std::mt19937 random(7);
  const fs::path directory = work / "realistic";
  fs::remove_all(directory);
  auto start = Clock::now();
  writeTokenizerAndMetadata(directory, vocabularyPieces(random));
  writeEncoder(directory / "encoder.mlpackage", layers);
  writeDecoderModels(directory);
  const double writing = secondsSince(start);
  double runs[2] = {0, 0};
  for (double& run : runs) {
    Manager manager;
    start = Clock::now();
    manager.loadModels(directory);
    run = secondsSince(start);
  }
  std::printf("loading and warm-up of a realistic directory from packages (encoder of %d layers of %d; decoder,\n"
              "joint, decoder_joint, batched joint over 13,088 logits; written in %.1f s)\n",
              layers, kWidth, writing);
  std::printf("  first run, compiling   %8.1f ms\n", runs[0] * 1e3);
  std::printf("  second run, cached     %8.1f ms   ratio %.1fx\n", runs[1] * 1e3, runs[0] / runs[1]);
  // What of the cached run is the runtime's own loading of the five compiled models.
  start = Clock::now();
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
  std::string text;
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
  run.text = manager.finish();
  const double wall = secondsSince(start);
  for (const auto& model : timed) run.insideSeconds += model->seconds();
  run.outsideSeconds = wall - run.insideSeconds;
  run.rtf = wall / (static_cast<double>(audio.size()) / 16000.0);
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

// Resident memory now, so earlier runs' peaks do not hide growth of this stream.
long residentKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void benchStreaming(const fs::path& work, double minutes, double memoryFirst, double memorySecond) {
  const fs::path directory = work / "realistic";
  const std::vector<float> audio = speechOf(work, minutes);
  const StreamingRun plain = stream(directory, audio, false, false);
  const StreamingRun prefetched = stream(directory, audio, true, false);
  const StreamingRun speculative = stream(directory, audio, false, true);
  std::printf("streaming %.1f min of espeak-ng speech in 1,120 ms chunks (same directory)\n", minutes);
  std::printf("  prefetch off, speculative off: chunk median %.1f ms, p95 %.1f ms, RTF %.4f\n", plain.medianChunkMs,
              plain.p95ChunkMs, plain.rtf);
  std::printf("    time outside predictions / inside: %.2f s / %.2f s = %.2f %%\n", plain.outsideSeconds,
              plain.insideSeconds, 100 * plain.outsideSeconds / plain.insideSeconds);
  std::printf("  prefetch on:    RTF %.4f   ratio on/off %.2f   same text %s\n", prefetched.rtf,
              prefetched.rtf / plain.rtf, prefetched.text == plain.text ? "yes" : "NO");
  // The batched joint is a network of its own here, so its text is not compared.
  std::printf("  speculative on: RTF %.4f   ratio on/off %.2f\n", speculative.rtf, speculative.rtf / plain.rtf);

  // One long stream with the defaults; peak memory once the first and the second span are in.
  platform::unsetEnvironmentValue("SONARELLE_DISABLE_TRIPLE_STAGE");
  platform::unsetEnvironmentValue("SONARELLE_ENABLE_SMART_SPECULATIVE");
  const std::vector<float> once = tdtbench::speech(work);
  Manager manager;
  manager.loadModels(directory);
  double fed = 0;
  long peaks[2] = {0, 0};
  const double marks[2] = {memoryFirst * 60, memorySecond * 60};
  for (int mark = 0; mark < 2; ++mark) {
    while (fed < marks[mark]) {
      manager.process(once);
      fed += static_cast<double>(once.size()) / 16000.0;
    }
    peaks[mark] = residentKilobytes();
  }
  std::printf("  resident memory of one stream: %.1f MB after %.0f min, %.1f MB after %.0f min\n", peaks[0] / 1024.0,
              memoryFirst, peaks[1] / 1024.0, memorySecond);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <work directory> [--steps N]\n", argv[0]);
    return 2;
  }
  int steps = 20000;
  int layers = 4;
  double minutes = 5;
  double memoryFirst = 2;
  double memorySecond = 20;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--steps") steps = std::stoi(argv[i + 1]);
    if (std::string(argv[i]) == "--layers") layers = std::stoi(argv[i + 1]);
    if (std::string(argv[i]) == "--minutes") minutes = std::stod(argv[i + 1]);
    if (std::string(argv[i]) == "--memory-minutes") {
      const std::string value = argv[i + 1];
      memoryFirst = std::stod(value.substr(0, value.find(',')));
      memorySecond = std::stod(value.substr(value.find(',') + 1));
    }
  }
  sonarelle::AppLogger::setMirrorsToConsole(false);
  const fs::path work = argv[1];
  fs::create_directories(work);
  try {
    benchBias(work, steps);
    benchLoading(work, layers);
    benchStreaming(work, minutes, memoryFirst, memorySecond);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "failed: %s\n", error.what());
    return 1;
  }
  return 0;
}
