// Fixture files of an LFM3-Audio model folder for tests: a pack configuration ("config.json")
// and a small byte-level BPE tokenizer ("tokenizer.json") whose vocabulary, merges and added
// tokens are known, so a test knows the ids every text must encode to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ASR/LFM3Audio/LFM3AudioPackConfig.h"

namespace sonarelle::testing {

// --- Pack configuration ---

// A well-formed two-stage pack: hidden 2048, both RoPE tables, decode functions of spans 512
// and 4096 (q 1), prefill functions of q 13 and 64, buckets [16, 64], a top-k head.
LFM3AudioPackConfig samplePackConfig();

// The configuration's JSON text, as LFM3AudioPackConfig writes it.
std::string packConfigText(const LFM3AudioPackConfig& config);

// Writes `text` to `file`, creating its folder.
void writeTextFile(const std::filesystem::path& file, const std::string& text);

// --- Tokenizer ---
//
// Vocabulary: ids 0–255 are the 256 byte characters (id = byte value), then the merged pieces
// below. Merges, by index: "h e", "l l", "e l", "he ll", "hell o", a three-string entry
// ["a", "b", "c"] (skipped; "ab" is in the vocabulary all the same), "Ġ w", "o r", "Ġw or",
// "Ġwor l", "Ġworl d", "t h", and "l l" again (so "ll" ranks after "el"). Added tokens:
// "<|startoftext|>", "<|im_start|>", "<|im_end|>" (special) and "<|im" (not special, a prefix of
// two others).
namespace TokenizerIds {
inline constexpr std::int32_t he = 256;
inline constexpr std::int32_t ll = 257;
inline constexpr std::int32_t el = 258;
inline constexpr std::int32_t hell = 259;
inline constexpr std::int32_t hello = 260;
inline constexpr std::int32_t ab = 261;
inline constexpr std::int32_t spaceW = 262;
inline constexpr std::int32_t orPiece = 263;
inline constexpr std::int32_t spaceWor = 264;
inline constexpr std::int32_t spaceWorl = 265;
inline constexpr std::int32_t spaceWorld = 266;
inline constexpr std::int32_t th = 267;
inline constexpr std::int32_t startOfText = 300;
inline constexpr std::int32_t imStart = 301;
inline constexpr std::int32_t imEnd = 302;
inline constexpr std::int32_t imPrefix = 303;  // "<|im", not special
}  // namespace TokenizerIds

// The merged pieces of the vocabulary with their ids, in id order.
const std::vector<std::pair<std::string, std::int32_t>>& tokenizerPieces();

struct TokenizerFixtureOptions {
  enum class Merges { pairs, strings, absent };
  // none: no pre_tokenizer; sequence: a Sequence whose two Split steps (a ByteLevel step
  // between) end with `splitPattern`; loneSplit: one Split step as the whole pre_tokenizer.
  enum class PreTokenizer { none, sequence, loneSplit };

  Merges merges = Merges::pairs;
  PreTokenizer preTokenizer = PreTokenizer::none;
  std::string splitPattern = "\\S+\\s?";  // words with their trailing space
  bool ignoreMerges = false;
  bool listIgnoreMerges = false;  // writes "ignore_merges" even when false
};

// The tokenizer.json text of the fixture.
std::string tokenizerText(const TokenizerFixtureOptions& options = {});

// The UTF-8 text of the byte-level character that stands for `byte`.
std::string byteCharacter(unsigned char byte);

}  // namespace sonarelle::testing
