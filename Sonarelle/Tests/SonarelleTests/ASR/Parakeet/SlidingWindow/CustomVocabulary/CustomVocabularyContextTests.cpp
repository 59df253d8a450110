/*
 * Checks how custom vocabularies are read, cleaned, written and completed with CTC token ids. Most
 * tests write a small file into the fixture's temporary directory, load it as JSON, as one term a
 * line or by sniffing the format, and compare the terms, settings and logged warnings. The fixture
 * captures the log for the whole test, so warnings add up across loads. The last test uses no
 * files: it completes a context built in memory with a fake tokenizer.
 */
#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyConfig.h"
#include "Foundation/Error.h"
#include "Foundation/FileError.h"
#include "Foundation/JSONCoding.h"
#include "Foundation/JSONWriter.h"
#include "Logging/LogCapture.h"
#include "Shared/AppLogger.h"
#include "TemporaryDirectory.h"

namespace sonarelle {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Leaves every optional field absent, so an encoded term shows nothing but its text.
CustomVocabularyTerm textOnly(std::string text) {
  return CustomVocabularyTerm(std::move(text), std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, std::nullopt);
}

std::string encoded(const CustomVocabularyTerm& term) {
  platform::JSONWriter writer;
  term.encode(writer);
  return writer.text();
}

std::vector<std::string> textsOf(const CustomVocabularyContext& context) {
  std::vector<std::string> texts;
  for (const auto& term : context.terms) texts.push_back(term.text());
  return texts;
}

// Console mirroring is a process-wide switch: it is off while a test runs and is set to true
// afterwards, whatever it was before.
class CustomVocabularyContextTests : public ::testing::Test {
 protected:
  CustomVocabularyContextTests() { AppLogger::setMirrorsToConsole(false); }
  ~CustomVocabularyContextTests() override { AppLogger::setMirrorsToConsole(true); }

  // Writing again under the same name replaces the earlier file, so load one before writing the
  // next. Binary mode keeps "\r\n" and invalid UTF-8 as given, and the temporary stream closes at
  // the end of its statement, so the content is on disk when the path is returned.
  fs::path write(const std::string& content, const std::string& name = "vocabulary") {
    const fs::path path = directory / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  // Returns the messages of this one category in logging order, so other components' records
  // cannot disturb a comparison. It also checks the level of each record it returns.
  std::vector<std::string> warnings() const {
    std::vector<std::string> lines;
    for (const auto& record : capture.records()) {
      if (record.category != "CustomVocabulary") continue;
      EXPECT_EQ(record.type, platform::OSLogType::error);  // where warnings go
      lines.push_back(record.message);
    }
    return lines;
  }

  platform::testing::TemporaryDirectory directory;
  platform::LogCapture capture;
};

TEST_F(CustomVocabularyContextTests, TermsClampTheirSimilarityFloorOnEveryPath) {
  // NaN compares false with both bounds, so a plain clamp would let it through; here it must
  // become 0. An absent floor stays absent and does not turn into 0.
  const struct {
    std::optional<float> given;
    std::optional<float> kept;
  } cases[] = {{1.7f, 1.0f},
               {-0.2f, 0.0f},
               {0.25f, 0.25f},
               {std::numeric_limits<float>::quiet_NaN(), 0.0f},
               {std::numeric_limits<float>::infinity(), 1.0f},
               {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.value_or(-99));
    const CustomVocabularyTerm term("x", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    c.given);
    EXPECT_EQ(term.minSimilarity(), c.kept);
  }
  // The same limits must hold for terms decoded from JSON, where an explicit null counts as
  // absent.
  const CustomVocabularyContext context = CustomVocabularyContext::load(
      write(R"({"minSimilarity":1.7,"terms":[{"text":"a","minSimilarity":1.7},)"
            R"({"text":"b","minSimilarity":-0.2},{"text":"c","minSimilarity":null}]})"));
  ASSERT_EQ(context.terms.size(), 3u);
  EXPECT_EQ(context.terms[0].minSimilarity(), 1.0f);
  EXPECT_EQ(context.terms[1].minSimilarity(), 0.0f);
  EXPECT_EQ(context.terms[2].minSimilarity(), std::nullopt);
  EXPECT_EQ(context.minSimilarity, 1.7f);  // the context's own is not clamped
}

TEST_F(CustomVocabularyContextTests, EncodesKeysInOrderAndLeavesOutWhatIsAbsent) {
  EXPECT_EQ(encoded(textOnly("Ana")), R"({"text":"Ana"})");
  const CustomVocabularyTerm full("\u00C9mile", 2.5f, Strings{"Emile", "E/M"},
                                  std::vector<int>{1, 2}, std::vector<int>{30}, 0.75f);
  EXPECT_EQ(encoded(full),
            "{\"text\":\"\u00C9mile\",\"weight\":2.5,\"aliases\":[\"Emile\",\"E\\/M\"],"
            "\"tokenIds\":[1,2],\"ctcTokenIds\":[30],\"minSimilarity\":0.75}");
  EXPECT_EQ(full.textLowercased(), "\u00E9mile");
  // Reading the encoded text back must give an equal term, so no field may be lost or changed on
  // the way.
  EXPECT_EQ(CustomVocabularyTerm::decode(platform::JSONObjectDecoder::parse(encoded(full))), full);

  CustomVocabularyConfig config;
  config.terms = {textOnly("a")};
  config.minCombinedConfidence = 0.5f;
  platform::JSONWriter writer;
  config.encode(writer);
  EXPECT_EQ(writer.text(), R"({"terms":[{"text":"a"}],"minCombinedConfidence":0.5})");
  // The fields are assigned in one order and written in another: `alpha` comes before `terms` even
  // though it is set later. Whole floats keep a decimal, as in 1.0, while the integer term length
  // is written as 4.
  config.alpha = 1;
  config.minCtcScore = -3;
  config.minSimilarity = 0.25f;
  config.minTermLength = 4;
  platform::JSONWriter everything;
  config.encode(everything);
  EXPECT_EQ(everything.text(),
            R"({"alpha":1.0,"terms":[{"text":"a"}],"minCtcScore":-3.0,"minSimilarity":0.25,)"
            R"("minCombinedConfidence":0.5,"minTermLength":4})");
  EXPECT_EQ(CustomVocabularyConfig::decode(platform::JSONObjectDecoder::parse(everything.text())),
            config);
}

TEST_F(CustomVocabularyContextTests, JSONFilesFillInTheDefaults) {
  const CustomVocabularyContext empty = CustomVocabularyContext::load(write(R"({"terms":[]})"));
  EXPECT_TRUE(empty.terms.empty());
  EXPECT_EQ(empty.alpha, 0.5f);
  EXPECT_EQ(empty.minCtcScore, -12.0f);
  EXPECT_EQ(empty.minSimilarity, 0.52f);
  EXPECT_EQ(empty.minCombinedConfidence, 0.54f);
  EXPECT_EQ(empty.minTermLength, 3);

  // A null setting takes its default, as `minSimilarity` does with 0.52, and unknown keys are
  // ignored at both levels. An empty `ctcTokenIds` stays an empty list and does not become absent.
  const CustomVocabularyContext given = CustomVocabularyContext::load(
      write(R"({"alpha":0.9,"minCtcScore":-8,"minSimilarity":null,"minCombinedConfidence":0.6,)"
            R"("minTermLength":5,"unknown":[1],"terms":[{"text":"Kafka","weight":3,)"
            R"("aliases":["kafka", "\u0007", "k a f k a"],"tokenIds":[4,5],"ctcTokenIds":[],)"
            R"("extra":{}},{"text":"Zed","aliases":["\t"]}]})"));
  EXPECT_EQ(given.alpha, 0.9f);
  EXPECT_EQ(given.minCtcScore, -8.0f);
  EXPECT_EQ(given.minSimilarity, 0.52f);
  EXPECT_EQ(given.minCombinedConfidence, 0.6f);
  EXPECT_EQ(given.minTermLength, 5);
  ASSERT_EQ(given.terms.size(), 2u);
  EXPECT_EQ(given.terms[0],
            CustomVocabularyTerm("Kafka", 3.0f, Strings{"kafka", "\u0007", "k a f k a"},
                                 std::vector<int>{4, 5}, std::vector<int>{}, std::nullopt));
  // Aliases that clean to nothing go; none left means none at all.
  EXPECT_EQ(given.terms[1].aliases(), std::nullopt);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(CustomVocabularyContextTests, JSONThatIsNotAVocabularyFailsWhole) {
  // One bad term fails the whole file, even after a good one. The number cases cover fractions
  // where integers are needed, 3000000000, which exceeds a 32-bit int, and 1e300, which exceeds a
  // float. The last entry is broken syntax.
  const char* files[] = {
      R"([{"text":"a"}])",
      R"({"alpha":0.5})",
      R"({"terms":null})",
      R"({"terms":{"text":"a"}})",
      R"({"terms":[{"text":"ok"},{"weight":1}]})",
      R"({"terms":[{"text":"ok"},{"text":7}]})",
      R"({"terms":[{"text":"a","weight":"heavy"}]})",
      R"({"terms":[{"text":"a","aliases":"b"}]})",
      R"({"terms":[{"text":"a","tokenIds":[1.5]}]})",
      R"({"terms":[{"text":"a","ctcTokenIds":[3000000000]}]})",
      R"({"terms":[{"text":"a","minSimilarity":1e300}]})",
      R"({"terms":[],"minTermLength":2.5})",
      R"({"terms":[],"alpha":"0.5"})",
      R"({"terms":[})",
  };
  for (const char* file : files) {
    SCOPED_TRACE(file);
    EXPECT_THROW(CustomVocabularyContext::load(write(file)), platform::DecodingError);
  }
  // A file that cannot be read raises a different error type from one that cannot be decoded.
  EXPECT_THROW(CustomVocabularyContext::load(directory / "missing.json"), platform::FileError);
}

TEST_F(CustomVocabularyContextTests, CleaningRemovesControlsAndReportsTheRest) {
  const CustomVocabularyContext context = CustomVocabularyContext::load(write(
      R"({"terms":[{"text":"New\tYork","aliases":["N\tY"]},{"text":"Caf\u00e9"},{"text":"GPT4"},)"
      R"({"text":"\t"},{"text":"A\u00a0B"},{"text":"A\u00a0B\u0007 C"},{"text":"  spaced  "},)"
      R"({"text":"O'Brien-Smith"},{"text":"\u200b"}]})"));
  EXPECT_EQ(textsOf(context), (Strings{"NewYork", "Caf\u00E9", "GPT4", "A\u00A0B", "AB\u0007 C",
                                       "  spaced  ", "O'Brien-Smith", "\u200B"}));
  EXPECT_EQ(context.terms[0].aliases(), Strings{"NY"});
  // Warnings follow file order and quote the text as it was before cleaning, with several reasons
  // joined in one line. The tab-only term gives two: one for its content and one for being
  // skipped.
  EXPECT_EQ(warnings(),
            (Strings{
                "Term 'New\tYork': contains control characters",
                "Term 'Caf\u00E9': contains diacritics - consider adding ASCII alias",
                "Term 'GPT4': contains numbers, contains unusual characters",
                "Term '\t': contains control characters",
                "Term '\t' is empty after sanitization, skipping",
                "Term 'A\u00A0B\u0007 C': contains control characters, contains unusual characters",
                "Term '\u200B': contains control characters, contains unusual characters",
            }));
}

TEST_F(CustomVocabularyContextTests, SimpleFilesHoldOneTermALine) {
  // Blank lines, lines starting with "#" after spaces, and lines with no text before the colon
  // give no term. The first colon splits a line, so "a:b:c" is term "a" with alias "b:c". Carriage
  // return, vertical tab, form feed, U+0085, U+2028 and U+2029 all end a line, and the last line
  // needs no line break.
  const CustomVocabularyContext context = CustomVocabularyContext::loadFromSimpleFormat(
      write("  # note\n"
            "Kubernetes: k8s, , kube\n"
            "Foo:\n"
            ": bar\n"
            "a:b:c\n"
            "\n"
            "  Caf\u00E9 au lait  \r\n"
            "one\rtwo\vthree\ffour\u0085five\u2028six\u2029seven\r\n\r\neight\t:\tEight, 8\n"
            "\t\n"
            "GPT4"));
  EXPECT_EQ(textsOf(context), (Strings{"Kubernetes", "Foo", "a", "Caf\u00E9 au lait", "one", "two",
                                       "three", "four", "five", "six", "seven", "eight", "GPT4"}));
  EXPECT_EQ(context.terms[0].aliases(), (Strings{"k8s", "kube"}));
  // A colon with nothing after it leaves the aliases absent, not an empty list.
  EXPECT_EQ(context.terms[1].aliases(), std::nullopt);
  EXPECT_EQ(context.terms[2].aliases(), Strings{"b:c"});
  EXPECT_EQ(context.terms[11].aliases(), (Strings{"Eight", "8"}));
  for (const CustomVocabularyTerm& term : context.terms) {
    // This format gives each term a weight of 10, whereas a JSON term without a weight has none.
    EXPECT_EQ(term.weight(), 10.0f);
    EXPECT_EQ(term.tokenIds(), std::nullopt);
    EXPECT_EQ(term.ctcTokenIds(), std::nullopt);
    EXPECT_EQ(term.minSimilarity(), std::nullopt);
  }
  EXPECT_EQ(context.alpha, 0.5f);
  EXPECT_EQ(context.minCtcScore, -12.0f);
  EXPECT_EQ(context.minSimilarity, 0.52f);
  EXPECT_EQ(context.minCombinedConfidence, 0.54f);
  EXPECT_EQ(context.minTermLength, 3);
  EXPECT_TRUE(warnings().empty());  // the simple format reports nothing

  // A lone 0xE9 byte before a newline is not valid UTF-8. The error is caught by hand because its
  // code, path and message are checked too, and the file gets its own name because the message
  // quotes it.
  try {
    CustomVocabularyContext::loadFromSimpleFormat(write("caf\xE9\n", "latin1.txt"));
    ADD_FAILURE() << "loaded";
  } catch (const platform::FileError& error) {
    EXPECT_EQ(error.code(), platform::CocoaError::fileReadInapplicableStringEncoding);
    EXPECT_EQ(error.filePath(), (directory / "latin1.txt").string());
    EXPECT_EQ(error.errorDescription(),
              "The file \u201Clatin1.txt\u201D couldn\u2019t be opened using text encoding "
              "Unicode (UTF-8).");
  }
}

TEST_F(CustomVocabularyContextTests, SniffingPicksTheFormatByTheFirstByte) {
  // Leading whitespace is skipped before the format is chosen. The absent weight below confirms
  // the JSON path, since the simple format would have set 10.
  const CustomVocabularyContext json =
      CustomVocabularyContext::loadVocabularyFile(write(" \r\n\t{\"terms\":[{\"text\":\"Ana\"}]}"));
  EXPECT_EQ(textsOf(json), Strings{"Ana"});
  EXPECT_EQ(json.terms[0].weight(), std::nullopt);
  // Broken JSON stays JSON.
  EXPECT_THROW(CustomVocabularyContext::loadVocabularyFile(write("\n{ Ana, Bob")),
               platform::DecodingError);
  // A byte-order mark picks the simple format; the mark is not part of the first term.
  const CustomVocabularyContext marked =
      CustomVocabularyContext::loadVocabularyFile(write("\xEF\xBB\xBFKafka\nZed: z"));
  EXPECT_EQ(textsOf(marked), (Strings{"Kafka", "Zed"}));
  EXPECT_EQ(marked.terms[0].weight(), 10.0f);
  // A file that is empty or holds only whitespace is not an error: it gives no terms and the
  // default settings.
  for (const char* blank : {"", " \t\r\n\n "}) {
    SCOPED_TRACE(testing::PrintToString(std::string(blank)));
    const CustomVocabularyContext nothing =
        CustomVocabularyContext::loadVocabularyFile(write(blank));
    EXPECT_TRUE(nothing.terms.empty());
    EXPECT_EQ(nothing.minTermLength, 3);
  }
  EXPECT_THROW(CustomVocabularyContext::loadVocabularyFile(directory / "missing"),
               platform::FileError);
  EXPECT_THROW(CustomVocabularyContext::loadVocabularyFile(directory.path()), platform::FileError);
}

TEST_F(CustomVocabularyContextTests, MissingCtcTokensAreFilledInOrTheTermDropped) {
  // Every setting differs from its default, so a result rebuilt from defaults would fail the
  // checks at the end.
  CustomVocabularyContext context;
  context.alpha = 0.7f;
  context.minCtcScore = -4;
  context.minSimilarity = 0.9f;
  context.minCombinedConfidence = 0.1f;
  context.minTermLength = 2;
  context.terms = {
      CustomVocabularyTerm("kept", 2.0f, Strings{"k"}, std::vector<int>{1}, std::vector<int>{9, 9},
                           0.3f),
      CustomVocabularyTerm("encoded", 3.0f, Strings{"e"}, std::vector<int>{2}, std::nullopt, 0.4f),
      CustomVocabularyTerm("silent", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                           std::nullopt),
      CustomVocabularyTerm("emptied", std::nullopt, std::nullopt, std::nullopt, std::vector<int>{},
                           std::nullopt),
  };
  Strings asked;
  // The fake tokenizer records each request and answers with the text's length as the single id.
  // "encoded" and "emptied" have seven letters each and become {7}, while "silent" gets no ids.
  const auto result = context.tokenizingMissingCtcTokens([&](const std::string& text) {
    asked.push_back(text);
    return text == "silent" ? std::vector<int>{} : std::vector<int>{static_cast<int>(text.size())};
  });
  // "kept" is not asked for because it already has ids, whereas an empty list counts as missing.
  // Aliases are not tokenized.
  EXPECT_EQ(asked, (Strings{"encoded", "silent", "emptied"}));
  EXPECT_EQ(result.tokenized, 2);
  EXPECT_EQ(result.dropped, Strings{"silent"});
  // The dropped term leaves no gap: the others keep their order, so "emptied" moves up to index 2.
  ASSERT_EQ(result.context.terms.size(), 3u);
  EXPECT_EQ(result.context.terms[0], context.terms[0]);
  EXPECT_EQ(result.context.terms[1],
            CustomVocabularyTerm("encoded", 3.0f, Strings{"e"}, std::vector<int>{2},
                                 std::vector<int>{7}, 0.4f));
  EXPECT_EQ(result.context.terms[2].ctcTokenIds(), std::vector<int>{7});
  EXPECT_EQ(result.context.alpha, 0.7f);
  EXPECT_EQ(result.context.minCtcScore, -4.0f);
  EXPECT_EQ(result.context.minSimilarity, 0.9f);
  EXPECT_EQ(result.context.minCombinedConfidence, 0.1f);
  EXPECT_EQ(result.context.minTermLength, 2);
}

}  // namespace
}  // namespace sonarelle
