/*
 * Checks the loading of tokenizer.json files and the ids their merges produce. Each test writes
 * JSON into a folder of its own, loads it and compares the merges, the added tokens, the encoded
 * ids or the description of the thrown error. CtcTokenizer is loaded from the same kind of folder:
 * it puts its own prefix before errors in the file's content, and encodes a term with and without
 * the leading word marker.
 */
#include "ASR/Parakeet/SlidingWindow/CTC/BpeTokenizer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/CTC/CtcTokenizer.h"
#include "CtcFixtureModels.h"
#include "Foundation/JSONCoding.h"
#include "TemporaryDirectory.h"
#include "ThrownError.h"

namespace sonarelle {
namespace {

namespace fs = std::filesystem;
using testing::thrownDescription;
using Pairs = std::vector<std::pair<std::string, std::string>>;

class BpeTokenizerTests : public ::testing::Test {
 protected:
  // The counter gives each call a new folder, so one test can hold several tokenizers without
  // overwriting a file. The stream closes at the end of its statement, before the folder is handed
  // out.
  fs::path folderWith(const std::string& tokenizer) {
    const fs::path folder = temp / ("model" + std::to_string(++folders_));
    fs::create_directories(folder);
    std::ofstream(folder / "tokenizer.json") << tokenizer;
    return folder;
  }
  // A BPE file with these members of "model" after the type.
  fs::path bpe(const std::string& vocab, const std::string& merges,
               const std::string& extra = "") {
    // The extra text goes in front of "model", so it must be empty or end with a comma to keep the
    // JSON valid.
    return folderWith(R"({)" + extra + R"("model": {"type": "BPE", "vocab": )" + vocab +
                      R"(, "merges": )" + merges + "}}");
  }

  platform::testing::TemporaryDirectory temp;

 private:
  int folders_ = 0;
};

TEST_F(BpeTokenizerTests, RefusesFilesThatAreNotBpeTokenizers) {
  const fs::path empty = temp / "empty";
  fs::create_directories(empty);
  // The two loaders word a missing file differently: this one names the full file path,
  // CtcTokenizer just the folder, and without its usual prefix.
  EXPECT_EQ(thrownDescription([&] { BpeTokenizer::load(empty); }),
            "tokenizer.json not found at " + (empty / "tokenizer.json").string());
  EXPECT_EQ(thrownDescription([&] { CtcTokenizer::load(empty); }),
            "tokenizer.json not found at " + empty.string());

  struct Case {
    std::string file;
    std::string description;
  };
  // A field of the wrong kind is reported as missing: 1.5 is no integer, and 4294967296 (2^32)
  // does not fit a 32-bit id. The type is checked before the vocabulary, so "Unigram" is named
  // though its file has no vocabulary either. Merges must be strings throughout or arrays
  // throughout; a mixture is refused.
  const std::vector<Case> cases = {
      {"[1, 2]", "Invalid JSON: Root is not a dictionary"},
      {"{}", "Missing required field: model"},
      {R"({"model": []})", "Missing required field: model"},
      {R"({"model": {"vocab": {}, "merges": []}})", "Missing required field: model.type"},
      {R"({"model": {"type": "Unigram"}})",
       "Unsupported tokenizer type: Unigram. Only 'BPE' is supported."},
      {R"({"model": {"type": "BPE", "merges": []}})", "Missing required field: model.vocab"},
      {R"({"model": {"type": "BPE", "vocab": {"a": 1.5}, "merges": []}})",
       "Missing required field: model.vocab"},
      {R"({"model": {"type": "BPE", "vocab": {"a": 4294967296}, "merges": []}})",
       "Missing required field: model.vocab"},
      {R"({"model": {"type": "BPE", "vocab": {"a": 1}}})", "Missing required field: model.merges"},
      {R"({"model": {"type": "BPE", "vocab": {"a": 1}, "merges": "a b"}})", "Missing required field: model.merges"},
      {R"({"model": {"type": "BPE", "vocab": {"a": 1}, "merges": ["a b", ["c", "d"]]}})",
       "Missing required field: model.merges"},
      {R"({"model": {"type": "BPE", "vocab": {"a": 1}, "merges": [["a", 1]]}})",
       "Missing required field: model.merges"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.file);
    const fs::path folder = folderWith(test.file);
    EXPECT_EQ(thrownDescription([&] { BpeTokenizer::load(folder); }), test.description);
    EXPECT_EQ(thrownDescription([&] { CtcTokenizer::load(folder); }),
              "Failed to initialize HuggingFace tokenizer: " + test.description);
  }
  // Text that is not complete JSON gives the parser's own error type, not one of the descriptions
  // above.
  const fs::path broken = folderWith("{\"model\": ");
  EXPECT_THROW(BpeTokenizer::load(broken), platform::DecodingError);
  // With 100,000 nested arrays, a parser that recursed without a limit could exhaust the stack; a
  // DecodingError is expected instead.
  const fs::path deep = folderWith(std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_THROW(BpeTokenizer::load(deep), platform::DecodingError);
}

TEST_F(BpeTokenizerTests, ReadsMergeLinesAndAddedTokens) {
  const fs::path folder =
      bpe(R"({"a": 1, "b": 2, "x": 3})", R"(["a", "  ", "a b c", "a  b", "  x y", "q "])",
          R"("added_tokens": [{"content": "x", "id": 9}, {"content": "y"}, {"id": 4},)"
          R"( {"content": "z", "id": 5}, {"content": "z", "id": 6}, 7],)");
  const auto tokenizer = BpeTokenizer::load(folder);
  // Leading spaces are dropped, the next space splits the line, and the rest is the right piece,
  // spaces included: "a b c" gives "a" and "b c", "a  b" gives "a" and " b". Lines with an empty
  // side, such as "a" or "q ", are skipped.
  EXPECT_EQ(tokenizer->merges(), (Pairs{{"a", "b c"}, {"a", " b"}, {"x", "y"}}));
  // Entries lacking a content or an id are passed over, as is the bare 7. For a repeated content
  // the last id wins, so "z" is 6.
  EXPECT_EQ(tokenizer->addedTokens(), (std::unordered_map<std::string, int>{{"x", 9}, {"z", 6}}));
  // The added token wins over the vocabulary piece of the same text.
  EXPECT_EQ(tokenizer->encode("x", false, false), std::vector<int>{9});

  // Merges written as pairs: entries of another length or with an empty piece are skipped, and
  // the right piece is taken as it stands.
  const auto pairs = BpeTokenizer::load(bpe(R"({"ab": 1})", R"([["a", "b"], ["a"], ["a", "b", "c"], ["", "b"], ["x", " y"]])"));
  EXPECT_EQ(pairs->merges(), (Pairs{{"a", "b"}, {"x", " y"}}));
  EXPECT_EQ(pairs->encode("ab", false, false), std::vector<int>{1});
  // An empty pair is skipped like any other of the wrong length, and the file still loads.
  EXPECT_TRUE(BpeTokenizer::load(bpe("{}", "[[]]"))->merges().empty());
}

TEST_F(BpeTokenizerTests, EncodesByRankedMerges) {
  const std::string vocab = R"({"<unk>": 0, "\u2581": 1, "h": 2, "e": 3, "l": 4, "o": 5,)"
                            R"( "w": 6, "r": 7, "d": 8, "a": 9, "aa": 10, "ll": 11,)"
                            R"( "\u2581h": 12, "\u2581w": 13, "\u00e9": 14})";
  const auto tokenizer = BpeTokenizer::load(bpe(vocab, R"(["a a", "l l", "\u2581 h", "\u2581 w"])"));
  struct Case {
    std::string text;
    bool boundary;
    std::vector<int> ids;
  };
  // Merging takes pairs from the left: "aaa" becomes "aa" and "a", hence 10 and 9. In "Hello
  // World" the space turns into the marker even without a boundary, so 13 stays and just the first
  // id changes from 12 to 2. An empty text with a boundary is the marker alone.
  const std::vector<Case> cases = {
      // The symbols ▁ h e l l o ▁ w o r l d before merging.
      {"Hello World", true, {12, 3, 11, 5, 13, 5, 7, 4, 8}},
      {"Hello World", false, {2, 3, 11, 5, 13, 5, 7, 4, 8}},
      {"aaa", false, {10, 9}},
      {"aaaa", false, {10, 10}},
      {"\uff21", false, {9}},  // full-width A: lower-cased and folded
      {"e\u0301", false, {14}},  // composed by NFKC into one character
      {"aqa", false, {9, 0, 9}},
      {"", false, {}},
      {"", true, {1}},
      {"a\tb", false, {9, 0, 0}},  // only spaces become the marker
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.text);
    EXPECT_EQ(tokenizer->encode(test.text, true, test.boundary), test.ids);
  }
  // Without an "<unk>" anywhere, unknown pieces are 0.
  const auto bare = BpeTokenizer::load(bpe(R"({"a": 3})", "[]"));
  // "b" is in no table, so it takes the fallback 0.
  EXPECT_EQ(bare->encode("ab", false, false), (std::vector<int>{3, 0}));
  // With "<unk>" in both tables, the id from the added tokens, 8, is used rather than the
  // vocabulary's 1.
  const auto addedUnknown =
      BpeTokenizer::load(bpe(R"({"a": 3, "<unk>": 1})", "[]", R"("added_tokens": [{"content": "<unk>", "id": 8}],)"));
  EXPECT_EQ(addedUnknown->encode("ab", false, false), (std::vector<int>{3, 8}));
}

TEST_F(BpeTokenizerTests, CtcTokenizerEncodesTermsWithAndWithoutTheMarker) {
  const auto tokenizer = CtcTokenizer::load(folderWith(testing::ctcFixtureTokenizerJson()));
  EXPECT_EQ(tokenizer->encode("Kelso"), testing::CtcFixtureTerms::kelso);
  EXPECT_EQ(tokenizer->encode("orca"), testing::CtcFixtureTerms::orca);
  EXPECT_EQ(tokenizer->encodeWithoutBoundary("tern"), (std::vector<int>{11, 19}));
  // The variant with the marker comes first, the one without it second.
  EXPECT_EQ(tokenizer->encodeVariants("tern"),
            (std::vector<std::vector<int>>{{18, 19}, {11, 19}}));
  // An empty term still yields two variants: the marker alone and an empty list.
  EXPECT_EQ(tokenizer->encodeVariants(""), (std::vector<std::vector<int>>{{1}, {}}));
  // This vocabulary has no marker, so the marked variant begins with the unknown id 0.
  const auto unmarked = CtcTokenizer::load(bpe(R"({"a": 1})", "[]"));
  EXPECT_EQ(unmarked->encodeVariants("a"), (std::vector<std::vector<int>>{{0, 1}, {1}}));
  // Both spellings map to id 1, so the variants are equal and one of them is dropped.
  const auto onlyOne = CtcTokenizer::load(bpe(R"({"\u2581a": 1, "a": 1})", R"(["\u2581 a"])"));
  EXPECT_EQ(onlyOne->encodeVariants("a"), (std::vector<std::vector<int>>{{1}}));
}

}  // namespace
}  // namespace sonarelle
