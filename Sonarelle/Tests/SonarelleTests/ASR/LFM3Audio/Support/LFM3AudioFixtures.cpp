/*
 * Supplies the sample pack configuration and the generated tokenizer.json of the LFM3-Audio tests.
 * The tokenizer text is put together from three sources: the 256 byte characters, the list of
 * longer pieces and the merge list, with options choosing how merges, flags and the split step are
 * written. All three spell the space through byteCharacter, so vocabulary and merges agree on it.
 */
#include "LFM3AudioFixtures.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Foundation/JSONWriter.h"
#include "Foundation/UnicodeText.h"

namespace sonarelle::testing {

namespace {

using nlohmann::ordered_json;

// "Ġ", the character of the space byte.
const std::string& space() {
  static const std::string text = byteCharacter(' ');
  return text;
}

// The position in this list is the rank, and tests rely on it. "l l" stands at 1 and again at 12,
// and the entry at 5 has three parts; moving or removing an entry changes the expected ids.
std::vector<std::vector<std::string>> mergeList() {
  const std::string g = space();
  return {{"h", "e"},      {"l", "l"},       {"e", "l"},          {"he", "ll"},    {"hell", "o"},
          {"a", "b", "c"}, {g, "w"},         {"o", "r"},          {g + "w", "or"}, {g + "wor", "l"},
          {g + "worl", "d"}, {"t", "h"},     {"l", "l"}};
}

}  // namespace

LFM3AudioPackConfig samplePackConfig() {
  LFM3AudioPackConfig config;
  config.hiddenSize = 2048;
  config.vocabSize = 125100;
  config.headDim = 64;
  config.cacheLen = 4096;
  config.fifoLen = 128;
  config.slidingWindow = 512;
  config.rope = {{"full", {1000000.0, 32}}, {"sliding", {10000.0, 16}}};
  // The shape repeats vocabSize and hiddenSize from above, so a change there has to be made here
  // too.
  config.embedding = {"embed_tokens.f16.bin", {125100, 2048}};
  // Both stages get this same list; decode_512 is the one entry that fills the optional third
  // field.
  const std::vector<LFM3AudioPackConfig::Function> functions = {
      {"decode_512", 1, 512, "decode", std::nullopt},
      {"decode", 1, std::nullopt, "decode", std::nullopt},
      {"prefill_13", 13, std::nullopt, "prefill", std::nullopt},
      {"prefill_64", 64, std::nullopt, "prefill", std::nullopt},
  };
  config.stages = {{"LFM3-A-C4160-int8b32.mlpackage", functions},
                   {"LFM3-B-C4160-int8b32.mlpackage", functions}};
  config.prefill = {{16, 64}, true};
  config.topk = LFM3AudioPackConfig::TopK{8, 16, 7819};
  config.head = {"LFM3-Head-int8b32.mlpackage"};
  return config;
}

// The text comes from the configuration's own encode, so a changed field in config shows up in the
// JSON without a second template to maintain.
std::string packConfigText(const LFM3AudioPackConfig& config) {
  platform::JSONWriter writer;
  config.encode(writer);
  return writer.text();
}

// Creates missing parent directories and replaces an existing file. Binary mode keeps line breaks
// as they are on every platform. A file that could not be opened also ends in the exception, since
// the stream is then already in a failed state.
void writeTextFile(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string byteCharacter(unsigned char byte) {
  // "!" to "~" and the Latin-1 letters and signs but the soft hyphen keep their code point; the
  // 68 others take U+0100 onwards, in byte order.
  const auto keepsItsCodePoint = [](int b) { return (b >= '!' && b <= '~') || (b >= 0xA1 && b != 0xAD); };
  char32_t scalar = byte;
  if (!keepsItsCodePoint(byte)) {
    scalar = 0x100;
    // Counts the moved bytes below this one. For the space (32) all 32 are moved, which gives
    // U+0120; for 0x7F there are 33, the space included, which gives U+0121.
    for (int b = 0; b < byte; ++b) scalar += keepsItsCodePoint(b) ? 0 : 1;
  }
  return platform::UnicodeText::fromUnicodeScalars(std::u32string(1, scalar));
}

// Each two-part merge has its result here, so merging never leaves a symbol without an id. "ab" is
// the exception the other way round: a piece that no merge produces.
const std::vector<std::pair<std::string, std::int32_t>>& tokenizerPieces() {
  const std::string g = space();
  static const std::vector<std::pair<std::string, std::int32_t>> pieces = {
      {"he", TokenizerIds::he},           {"ll", TokenizerIds::ll},
      {"el", TokenizerIds::el},           {"hell", TokenizerIds::hell},
      {"hello", TokenizerIds::hello},     {"ab", TokenizerIds::ab},
      {g + "w", TokenizerIds::spaceW},    {"or", TokenizerIds::orPiece},
      {g + "wor", TokenizerIds::spaceWor}, {g + "worl", TokenizerIds::spaceWorl},
      {g + "world", TokenizerIds::spaceWorld}, {"th", TokenizerIds::th}};
  return pieces;
}

std::string tokenizerText(const TokenizerFixtureOptions& options) {
  // ordered_json keeps the order of insertion, so the file lists the byte characters first and
  // then the pieces.
  ordered_json vocab = ordered_json::object();
  for (int byte = 0; byte < 256; ++byte) vocab[byteCharacter(static_cast<unsigned char>(byte))] = byte;
  for (const auto& [piece, id] : tokenizerPieces()) vocab[piece] = id;

  ordered_json model = {{"type", "BPE"}, {"vocab", vocab}};
  // With absent the key is left out altogether, rather than written as an empty list.
  if (options.merges != TokenizerFixtureOptions::Merges::absent) {
    ordered_json merges = ordered_json::array();
    for (const std::vector<std::string>& entry : mergeList()) {
      if (options.merges == TokenizerFixtureOptions::Merges::pairs) {
        merges.push_back(entry);
        continue;
      }
      std::string joined;
      // Gives "h e" for a pair and "a b c" for the three-part entry. The blank is a clear
      // separator because the space byte itself is written as "Ġ".
      for (const std::string& part : entry) joined += (joined.empty() ? "" : " ") + part;
      merges.push_back(joined);
    }
    model["merges"] = merges;
  }
  // A true flag is always written; a false one only when asked for, so that a file with false and
  // a file without the key can both be made.
  if (options.ignoreMerges || options.listIgnoreMerges) model["ignore_merges"] = options.ignoreMerges;

  const auto added = [](int id, const char* content, bool special) {
    return ordered_json{{"id", id}, {"content", content}, {"single_word", false}, {"special", special}};
  };
  ordered_json root = {
      {"version", "1.0"},
      {"added_tokens",
       {added(TokenizerIds::startOfText, "<|startoftext|>", true),
        added(TokenizerIds::imStart, "<|im_start|>", true),
        added(TokenizerIds::imEnd, "<|im_end|>", true),
        added(TokenizerIds::imPrefix, "<|im", false)}},
      {"normalizer", nullptr}};
  // The double braces make "pattern" an object with the key "Regex"; a single pair of braces would
  // give an array of two strings.
  const ordered_json split = {{"type", "Split"},
                              {"pattern", {{"Regex", options.splitPattern}}},
                              {"behavior", "Isolated"},
                              {"invert", false}};
  switch (options.preTokenizer) {
    case TokenizerFixtureOptions::PreTokenizer::none: break;
    case TokenizerFixtureOptions::PreTokenizer::sequence: {
      // A copy with the pattern "." goes first and the real split last, with a step of another
      // type between them, so a reader that took the wrong step would give different ids.
      ordered_json first = split;
      first["pattern"]["Regex"] = ".";
      root["pre_tokenizer"] = {
          {"type", "Sequence"},
          {"pretokenizers", {first, {{"type", "ByteLevel"}, {"add_prefix_space", false}}, split}}};
      break;
    }
    case TokenizerFixtureOptions::PreTokenizer::loneSplit: root["pre_tokenizer"] = split; break;
  }
  root["model"] = model;
  return root.dump();
}

}  // namespace sonarelle::testing
