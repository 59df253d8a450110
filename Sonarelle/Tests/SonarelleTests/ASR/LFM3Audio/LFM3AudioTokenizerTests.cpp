/*
 * Checks the tokenizer from file to ids and back: which tokenizer.json files load, how added
 * tokens, the split pattern and merge ranks shape the ids, and how ids become text again. The
 * fixture writes a tokenizer.json into a temporary directory and loads a tokenizer from it. In the
 * generated vocabulary a byte character's id is the byte's value, so expectations can mix literals
 * such as 't' with named piece ids. The last test compares the tokenizer with a small BPE written
 * here, whose merge table has to stay in step with the fixture's merge list.
 */
#include "ASR/LFM3Audio/LFM3AudioTokenizer.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ASR/LFM3Audio/LFM3AudioConfig.h"
#include "ASR/LFM3Audio/LFM3AudioError.h"
#include "Foundation/FileError.h"
#include "Foundation/RegularExpression.h"
#include "Foundation/UnicodeText.h"
#include "LFM3AudioFixtures.h"
#include "TemporaryDirectory.h"

namespace sonarelle {
namespace {

using Ids = std::vector<std::int32_t>;
using testing::TokenizerFixtureOptions;
namespace TokenizerIds = testing::TokenizerIds;

// The ids of the byte characters of `text`, one per byte (no merges).
Ids byteIds(std::string_view text) { return Ids(text.begin(), text.end()); }

// Joins the parts in order, so that an expectation can put named ids next to the ids of plain
// bytes.
Ids concatenated(std::initializer_list<Ids> parts) {
  Ids all;
  for (const Ids& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Each test gets a directory of its own. Within a test every call of write goes to the same path,
// so a later file replaces the earlier one.
class LFM3AudioTokenizerTests : public ::testing::Test {
 protected:
  LFM3AudioTokenizer make(const TokenizerFixtureOptions& options = {}) {
    return LFM3AudioTokenizer(write(testing::tokenizerText(options)));
  }
  std::filesystem::path write(const std::string& text) {
    const auto file = directory_ / "assets" / "tokenizer.json";
    testing::writeTextFile(file, text);
    return file;
  }

  platform::testing::TemporaryDirectory directory_;
};

TEST_F(LFM3AudioTokenizerTests, EmptyTextAndNoIds) {
  LFM3AudioTokenizer tokenizer = make();
  EXPECT_TRUE(tokenizer.encode("").empty());
  // The second argument of decode says whether special tokens are dropped from the text; without
  // ids it makes no difference.
  EXPECT_EQ(tokenizer.decode({}, true), "");
  EXPECT_EQ(tokenizer.decode({}, false), "");
}

TEST_F(LFM3AudioTokenizerTests, AddedTokensAreFoundLiterallyLongestFirst) {
  LFM3AudioTokenizer tokenizer = make();
  EXPECT_EQ(tokenizer.encode("<|im_start|>hello world<|im_end|>"),
            (Ids{TokenizerIds::imStart, TokenizerIds::hello, TokenizerIds::spaceWorld, TokenizerIds::imEnd}));
  // "<|im" starts where "<|im_start|>" and "<|im_end|>" start; the longer one is taken.
  EXPECT_EQ(tokenizer.encode("<|im_end|><|imx"),
            concatenated({{TokenizerIds::imEnd, TokenizerIds::imPrefix}, byteIds("x")}));
  EXPECT_EQ(tokenizer.encode("<|startoftext|><|im_start|>"),
            (Ids{TokenizerIds::startOfText, TokenizerIds::imStart}));
  // Added tokens are matched byte for byte: another case is ordinary text.
  EXPECT_EQ(tokenizer.encode("<|IM_END|>"), byteIds("<|IM_END|>"));
}

TEST_F(LFM3AudioTokenizerTests, PromptsSurviveARoundTrip) {
  LFM3AudioTokenizer tokenizer = make();
  const std::optional<std::string_view> languages[] = {std::nullopt, "German"};
  // One prompt without a language and one that names it, each with the text before and after the
  // audio part.
  for (const std::optional<std::string_view>& language : languages) {
    const LFM3AudioConfig::Prompt prompt = LFM3AudioConfig::asrPrompt(language);
    for (const std::string& text : {prompt.prefix, prompt.suffix}) {
      SCOPED_TRACE(text);
      const Ids ids = tokenizer.encode(text);
      // Special tokens must be kept here; dropping them would take the markers out of the text and
      // the comparison would fail.
      EXPECT_EQ(tokenizer.decode(ids, false), text);
    }
  }
  const Ids prefix = tokenizer.encode(LFM3AudioConfig::asrPrompt(std::nullopt).prefix);
  EXPECT_EQ(Ids(prefix.begin(), prefix.begin() + 2), (Ids{TokenizerIds::startOfText, TokenizerIds::imStart}));
  // Dropping the special tokens removes the markers alone: the line breaks around them are
  // ordinary text and stay.
  EXPECT_EQ(tokenizer.decode(prefix, true), "system\nPerform ASR.\nuser\n");
}

TEST_F(LFM3AudioTokenizerTests, ASpaceStaysWithTheWordAsItsByteCharacter) {
  LFM3AudioTokenizer tokenizer = make();
  EXPECT_EQ(tokenizer.encode("hello world"), (Ids{TokenizerIds::hello, TokenizerIds::spaceWorld}));
  EXPECT_EQ(tokenizer.encode(" world"), (Ids{TokenizerIds::spaceWorld}));
  // bpe takes a piece already written in byte characters, where encode takes plain text. The
  // space, byte 32, is U+0120 because all 32 bytes below it are moved to U+0100 onwards too.
  EXPECT_EQ(tokenizer.bpe("\u0120world"), (Ids{TokenizerIds::spaceWorld}));
  EXPECT_EQ(tokenizer.decode({TokenizerIds::spaceWorld}, true), " world");
}

TEST_F(LFM3AudioTokenizerTests, MergeRanksFromEitherForm) {
  for (auto merges : {TokenizerFixtureOptions::Merges::pairs, TokenizerFixtureOptions::Merges::strings}) {
    SCOPED_TRACE(static_cast<int>(merges));
    LFM3AudioTokenizer tokenizer = make({.merges = merges});
    // "h e" (0) leaves he, l, l, o; "l l" (12) leaves he, ll, o; "he ll" (3) and "hell o" (4) then
    // complete the word.
    EXPECT_EQ(tokenizer.encode("hello"), (Ids{TokenizerIds::hello}));
    // "l l" is listed at 1 and again at 12: the later rank puts "el" first.
    EXPECT_EQ(tokenizer.encode("tell"), (Ids{'t', TokenizerIds::el, 'l'}));
    // The three-string entry at 5 merges nothing, though "ab" is a vocabulary piece.
    EXPECT_EQ(tokenizer.encode("abc"), byteIds("abc"));
    // "h e" (0) outranks "t h" (11).
    EXPECT_EQ(tokenizer.encode("the"), (Ids{'t', TokenizerIds::he}));
    EXPECT_EQ(tokenizer.encode("th"), (Ids{TokenizerIds::th}));
  }
  // Without merges each byte character stays a piece of its own, although "hello" is in the
  // vocabulary.
  EXPECT_EQ(make({.merges = TokenizerFixtureOptions::Merges::absent}).encode("hello"), byteIds("hello"));
}

TEST_F(LFM3AudioTokenizerTests, IgnoreMergesTakesAWholeVocabularyPiece) {
  struct Case {
    const char* name;
    bool ignoreMerges;
    bool listed;  // whether the file has the flag
    Ids ab;
  };
  // "ab" is in the vocabulary but no merge produces it, so its id can only come from looking up
  // the whole piece. A missing flag has to act like false.
  const Case cases[] = {
      {"on", true, true, {TokenizerIds::ab}},
      {"off", false, true, byteIds("ab")},
      {"absent", false, false, byteIds("ab")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenizerFixtureOptions options;
    options.ignoreMerges = c.ignoreMerges;
    options.listIgnoreMerges = c.listed;
    LFM3AudioTokenizer tokenizer = make(options);
    EXPECT_EQ(tokenizer.encode("ab"), c.ab);
    // Pieces outside the vocabulary still merge.
    EXPECT_EQ(tokenizer.encode("tell"), (Ids{'t', TokenizerIds::el, 'l'}));
  }
}

TEST_F(LFM3AudioTokenizerTests, DecodeMapsCharactersBackToBytes) {
  LFM3AudioTokenizer tokenizer = make();
  // 99999 belongs to no token and adds nothing to either text. "<|im" is an added token but not a
  // special one, so it stays even when special tokens are dropped.
  const Ids ids = {TokenizerIds::startOfText, TokenizerIds::hello, TokenizerIds::imPrefix,
                   TokenizerIds::spaceWorld, 99999, TokenizerIds::imEnd};
  EXPECT_EQ(tokenizer.decode(ids, false), "<|startoftext|>hello<|im world<|im_end|>");
  EXPECT_EQ(tokenizer.decode(ids, true), "hello<|im world");
  // "é" is C3 A9; a piece cut after C3 ends in U+FFFD.
  EXPECT_EQ(tokenizer.encode("é"), (Ids{0xC3, 0xA9}));
  EXPECT_EQ(tokenizer.decode({'h', 0xC3}, true), "h\uFFFD");
  // F0 9F begins a four-byte character that is never completed; the two bytes together give one
  // U+FFFD.
  EXPECT_EQ(tokenizer.decode({0xC3, 0xA9, 0xF0, 0x9F}, true), "é\uFFFD");
  // Control bytes and the space have characters of their own.
  EXPECT_EQ(tokenizer.decode(tokenizer.encode("a\tb\n\x7f "), true), "a\tb\n\x7f ");
}

// The fixture's sequence begins with a Split on "." and ends with the one under test. If the first
// were used, each character would be a piece by itself and nothing could merge.
TEST_F(LFM3AudioTokenizerTests, TheLastSplitStepOfASequenceReplacesTheDefaultPattern) {
  const Ids defaultIds = {TokenizerIds::hello, TokenizerIds::spaceWorld};
  EXPECT_EQ(make().encode("hello world"), defaultIds);
  // "\S+\s?" keeps the space with the word before it.
  EXPECT_EQ(make({.preTokenizer = TokenizerFixtureOptions::PreTokenizer::sequence}).encode("hello world"),
            (Ids{TokenizerIds::hello, ' ', 'w', TokenizerIds::orPiece, 'l', 'd'}));
  // A Split that does not sit inside a Sequence is passed over, so the default pattern stays in
  // force.
  EXPECT_EQ(make({.preTokenizer = TokenizerFixtureOptions::PreTokenizer::loneSplit}).encode("hello world"),
            defaultIds);
  // Text the pattern does not cover gives no ids.
  EXPECT_EQ(make({.preTokenizer = TokenizerFixtureOptions::PreTokenizer::sequence, .splitPattern = "l+"})
                .encode("hello"),
            (Ids{TokenizerIds::ll}));
  // The group is never closed. A pattern that does not compile makes loading fail instead of
  // falling back to the default.
  EXPECT_THROW(make({.preTokenizer = TokenizerFixtureOptions::PreTokenizer::sequence, .splitPattern = "(x"}),
               platform::RegularExpressionError);
}

TEST_F(LFM3AudioTokenizerTests, RefusesFilesThatAreNotBPETokenizers) {
  // Each case is well-formed JSON, but the root, the model or the vocabulary has the wrong shape,
  // or an id is not a whole number within Int32: 2147483648 is one above the largest and
  // -2147483649 one below the smallest.
  const char* cases[] = {
      "[]",
      R"({"added_tokens":[]})",
      R"({"model":[]})",
      R"({"model":{"merges":[]}})",
      R"({"model":{"vocab":[]}})",
      R"({"model":{"vocab":{"a":"0"}}})",
      R"({"model":{"vocab":{"a":1.5}}})",
      R"({"model":{"vocab":{"a":true}}})",
      R"({"model":{"vocab":{"a":{"id":1}}}})",
      R"({"model":{"vocab":{"a":2147483648}}})",
      R"({"model":{"vocab":{"a":-2147483649}}})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    // An exception of another type is not caught here; it ends the loop and fails the test.
    try {
      LFM3AudioTokenizer tokenizer(write(text));
      ADD_FAILURE() << "loaded";
    } catch (const LFM3AudioError& error) {
      EXPECT_EQ(error.errorDescription(),
                "Invalid LFM3-Audio model: tokenizer.json is not a BPE tokenizer.json");
    }
  }
  // One closing brace is missing, so reading the JSON fails before its shape can be judged, and
  // the error carries the domain and code of that failure rather than the model message.
  try {
    LFM3AudioTokenizer tokenizer(write(R"({"model":{"vocab":{}})"));
    ADD_FAILURE() << "loaded";
  } catch (const platform::Error& error) {
    EXPECT_EQ(error.domain(), platform::kCocoaErrorDomain);
    EXPECT_EQ(error.code(), 3840);
  }
  EXPECT_THROW(LFM3AudioTokenizer(directory_ / "absent.json"), platform::FileError);
}

TEST_F(LFM3AudioTokenizerTests, ReadsIdsInFileOrderAndSkipsBrokenOptionalParts) {
  // The vocabulary is sound, but each optional part is damaged: the merges mix both forms, added
  // tokens lack an id or a content or have an id beyond Int32, "special" is a string, and the
  // split holds "String" instead of "Regex". The file must still load. 7.0 counts as the whole
  // number 7, and negative ids are allowed.
  LFM3AudioTokenizer tokenizer(write(R"({
    "model": {"vocab": {"zz": 1, "aa": 1, "b": 2147483647, "c": 7.0, "a": -3},
              "merges": [["a", "a"], "z z"]},
    "added_tokens": [{"content": "<x>"}, {"id": 5}, {"content": "<big>", "id": 4294967296},
                     {"content": "<s>", "id": 9, "special": "yes"}],
    "pre_tokenizer": {"type": "Sequence", "pretokenizers": [{"type": "Split", "pattern": {"String": " "}}]}})"));
  // Two pieces share id 1: the later one in the file keeps it.
  EXPECT_EQ(tokenizer.decode({1}, true), "aa");
  EXPECT_EQ(tokenizer.decode({2147483647, 7, -3}, true), "bca");
  // Mixed merge forms count as none; "<s>" is not special; broken added tokens are skipped.
  EXPECT_EQ(tokenizer.encode("aa"), (Ids{-3, -3}));
  EXPECT_EQ(tokenizer.decode({9}, true), "<s>");
  EXPECT_EQ(tokenizer.encode("<s>"), (Ids{9}));
  // "<x>" has no id in the file, so it is ordinary text; none of its three characters is in this
  // vocabulary, and each gives 0.
  EXPECT_EQ(tokenizer.encode("<x>"), (Ids{0, 0, 0}));
}

TEST_F(LFM3AudioTokenizerTests, ThePieceCacheStopsAtItsLimitAndEncodingStaysRight) {
  LFM3AudioTokenizer tokenizer = make();
  std::string text;
  // 50,010 distinct words " b", " c", …, each n written in base 26 with letters.
  for (std::size_t n = 1; n <= LFM3AudioTokenizer::kCacheLimit + 10; ++n) {
    text += ' ';
    // The digits come out lowest first and the words still differ: 1 is "b", 26 is "ab", 27 is
    // "bb". The last letter is never "a", so no two numbers share a spelling.
    for (std::size_t k = n; k > 0; k /= 26) text += static_cast<char>('a' + k % 26);
  }
  tokenizer.encode(text);
  EXPECT_EQ(tokenizer.cacheCount(), LFM3AudioTokenizer::kCacheLimit);
  // These pieces are not among the words above (" tell" would need n = 200,895), so they arrive
  // when the cache is already full. The ids must be right both times and the count must not move.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(tokenizer.encode("hello world tell"),
              (Ids{TokenizerIds::hello, TokenizerIds::spaceWorld, ' ', 't', TokenizerIds::el, 'l'}));
  }
  EXPECT_EQ(tokenizer.cacheCount(), LFM3AudioTokenizer::kCacheLimit);
}

// A plain byte-level BPE over the fixture's vocabulary, written apart from the tokenizer: it
// recognises the added tokens, splits with the default pattern and merges by rank.
class ReferenceBPE {
 public:
  ReferenceBPE() : pattern_(LFM3AudioTokenizer::kDefaultPattern) {
    for (int byte = 0; byte < 256; ++byte) {
      vocabulary_[testing::byteCharacter(static_cast<unsigned char>(byte))] = byte;
    }
    // Added after the 256 byte characters, with the ids the fixture file gives these pieces.
    for (const auto& [piece, id] : testing::tokenizerPieces()) vocabulary_[piece] = id;
    const std::string g = testing::byteCharacter(' ');
    // The index is the rank, so the order must follow the fixture's mergeList. The empty pairs
    // hold places 1 and 5, where the file has the overridden "l l" and the three-part entry. No
    // symbol is ever empty, so they match nothing.
    const std::vector<std::pair<std::string, std::string>> merges = {
        {"h", "e"},  {"", ""},         {"e", "l"},     {"he", "ll"},    {"hell", "o"},
        {"", ""},    {g, "w"},         {"o", "r"},     {g + "w", "or"}, {g + "wor", "l"},
        {g + "worl", "d"}, {"t", "h"}, {"l", "l"}};
    for (std::size_t rank = 0; rank < merges.size(); ++rank) ranks_[merges[rank]] = static_cast<int>(rank);
  }

  // Walks from left to right and collects ordinary bytes until an added token starts at i. The
  // collected text is encoded before the token's id is pushed, which keeps the ids in text order.
  Ids encode(const std::string& text) const {
    // The first match wins, so "<|im" has to come last: placed earlier it would take the start of
    // "<|im_start|>".
    const std::vector<std::pair<std::string, std::int32_t>> added = {
        {"<|startoftext|>", TokenizerIds::startOfText}, {"<|im_start|>", TokenizerIds::imStart},
        {"<|im_end|>", TokenizerIds::imEnd}, {"<|im", TokenizerIds::imPrefix}};
    Ids ids;
    std::string ordinary;
    for (std::size_t i = 0; i < text.size();) {
      bool matched = false;
      for (const auto& [content, id] : added) {
        // Near the end of the text compare sees fewer characters than the token has and reports a
        // difference.
        if (text.compare(i, content.size(), content) != 0) continue;
        append(ids, ordinary);
        ordinary.clear();
        ids.push_back(id);
        i += content.size();
        matched = true;
        break;
      }
      if (!matched) ordinary += text[i++];
    }
    // Text after the last added token is still waiting at this point.
    append(ids, ordinary);
    return ids;
  }

 private:
  // The pattern works on UTF-16 units, the merging on bytes: "é" is one unit but gives two
  // symbols, for C3 and A9.
  void append(Ids& ids, const std::string& text) const {
    const std::u16string units = platform::UnicodeText::utf16(text);
    for (const auto& match : pattern_.matches(std::u16string_view(units))) {
      std::vector<std::string> symbols;
      for (unsigned char byte : platform::RegularExpression::substring(units, match.range())) {
        symbols.push_back(testing::byteCharacter(byte));
      }
      // Each turn merges the pair of lowest rank and removes at least one symbol, so the loop ends
      // once no neighbours have a rank.
      for (;;) {
        int best = std::numeric_limits<int>::max();
        std::size_t at = 0;
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
          const auto rank = ranks_.find({symbols[i], symbols[i + 1]});
          if (rank == ranks_.end() || rank->second >= best) continue;
          best = rank->second;
          at = i;
        }
        if (best == std::numeric_limits<int>::max()) break;
        const auto pair = std::make_pair(symbols[at], symbols[at + 1]);
        // Merges each occurrence of the pair in one pass. After a merge i moves on past the new
        // symbol, so l, l, l becomes ll, l.
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
          if (symbols[i] != pair.first || symbols[i + 1] != pair.second) continue;
          symbols[i] += symbols[i + 1];
          symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        }
      }
      for (const std::string& symbol : symbols) {
        const auto id = vocabulary_.find(symbol);
        // A symbol outside the vocabulary counts as id 0.
        ids.push_back(id == vocabulary_.end() ? 0 : id->second);
      }
    }
  }

  platform::RegularExpression pattern_;
  std::map<std::string, std::int32_t> vocabulary_;
  std::map<std::pair<std::string, std::string>, int> ranks_;
};

TEST_F(LFM3AudioTokenizerTests, EncodesRandomTextAsAPlainBPE) {
  LFM3AudioTokenizer tokenizer = make();
  const ReferenceBPE reference;
  // Whitespace runs, contractions, characters of several bytes, whole added tokens and fragments
  // of them; random neighbours bring them together in ways the fixed cases do not.
  const std::vector<std::string> parts = {
      "hello", " world", "tell", "the", "ab", "c", " ", "  ", "\n", "\r\n", "\t", "'s", "'LL", "12345",
      "!", "?!", "é", "日本", "🙂", "-", "<|im_start|>", "<|im_end|>", "<|im", "<|", "|>", "x"};
  // The fixed seed makes the engine give the same numbers on each run, and the trace below shows
  // the text of a failing round.
  std::mt19937 engine(5);
  std::uniform_int_distribution<std::size_t> pick(0, parts.size() - 1);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    for (int i = 0; i < 12; ++i) text += parts[pick(engine)];
    SCOPED_TRACE(text);
    const Ids ids = tokenizer.encode(text);
    EXPECT_EQ(ids, reference.encode(text));
    // This also shows that the default pattern covers the whole text, since uncovered text would
    // give no ids and be lost.
    EXPECT_EQ(tokenizer.decode(ids, false), text);
  }
}

}  // namespace
}  // namespace sonarelle
