/*
 * Checks how ARPA text turns into unigram and bigram maps in natural log, and how those maps score
 * a word after an optional previous word. The loading tests write text to a file in a temporary
 * directory, load it by path and compare the maps, the captured log messages or the thrown error.
 * The scoring tests fill the maps by hand and need no file. Lines that are not entries are
 * skipped, while an unusable number, an overlong line or an unreadable file ends in an ARPAError.
 */
#include "ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/CTC/ARPAError.h"
#include "Logging/LogCapture.h"
#include "Shared/AppLogger.h"
#include "TemporaryDirectory.h"

namespace sonarelle {
namespace {

namespace fs = std::filesystem;
using Entry = ARPALanguageModel::Entry;

// Expected entries multiply by this same float, so -0.5f * kLn10 can be compared with the loaded
// value by exact equality.
constexpr float kLn10 = ARPALanguageModel::log10ToNat;

// "w" and a number, built in place.
std::string word(int n) {
  std::string w = "w";
  w += std::to_string(n);
  return w;
}

class ARPALanguageModelTests : public ::testing::Test {
 protected:
  // Console mirroring is static state that outlives the fixture, so the destructor has to switch
  // it on again. It does so whatever the setting was before the test.
  ARPALanguageModelTests() { AppLogger::setMirrorsToConsole(false); }
  ~ARPALanguageModelTests() override { AppLogger::setMirrorsToConsole(true); }

  // Binary mode keeps "\r\n" and broken UTF-8 as given. The unnamed stream is destroyed at the end
  // of its statement, so the content is flushed and closed before the path is returned. A second
  // call with the same name replaces the file.
  fs::path write(const std::string& content, const std::string& name = "model.arpa") {
    const fs::path path = directory / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  ARPALanguageModel loadText(const std::string& content) {
    return ARPALanguageModel::load(write(content));
  }

  // Filtering by category keeps records of other components out, so tests can compare the whole
  // list, order included.
  std::vector<std::string> messages() const {
    std::vector<std::string> lines;
    for (const auto& record : capture.records()) {
      if (record.category == "ARPALanguageModel") lines.push_back(record.message);
    }
    return lines;
  }

  platform::testing::TemporaryDirectory directory;
  platform::LogCapture capture;
};

TEST_F(ARPALanguageModelTests, ConstantsHaveTheirSinglePrecisionBits) {
  // Comparing bits pins the exact floats: 0x40135D8E is 2.3025851, the float nearest to ln 10, and
  // 0xC1B8353F is -23.026, the score an unknown word gets in the scoring test.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(ARPALanguageModel::log10ToNat), 0x40135D8Eu);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(ARPALanguageModel::unkLogProb), 0xC1B8353Fu);
}

TEST_F(ARPALanguageModelTests, ReadsUnigramsAndBigramsInNaturalLog) {
  const ARPALanguageModel model =
      loadText("\\data\\\nngram 1=2\n\n\\1-grams:\n-1.0\ta\n-2.0\tb\t-0.5\n\\end\\\n");
  EXPECT_EQ(model.unigrams.size(), 2u);
  EXPECT_EQ(model.unigrams.at("a"), (Entry{-1.0f * kLn10, 0}));
  EXPECT_EQ(model.unigrams.at("b"), (Entry{-2.0f * kLn10, -0.5f * kLn10}));
  EXPECT_FLOAT_EQ(model.unigrams.at("a").logProb, -2.3025851f);
  EXPECT_FLOAT_EQ(model.unigrams.at("b").logProb, -4.6051702f);
  EXPECT_FLOAT_EQ(model.unigrams.at("b").backoff, -1.1512926f);
  EXPECT_TRUE(model.bigrams.empty());
  // Neither the header, the count line nor the blank lines may be reported as malformed.
  EXPECT_TRUE(messages().empty());

  // "new york" stands here three times. The second bigram line replaces the whole entry, so the
  // back-off -0.3 goes as well. Were the 3-gram line read as a bigram, it would leave -0.05
  // instead of -0.2.
  const ARPALanguageModel bigrams = loadText(
      "\\1-grams:\n-1\tnew\t-0.25\n-2\tyork\n-3\tthe city\n"
      "\\2-grams:\n-0.1\tnew\tyork\t-0.3\n-0.7\tnew\tjersey\n-0.2\tnew\tyork\n"
      "\\3-grams:\n-0.05\tnew\tyork\tcity\n\\end\\\n");
  EXPECT_EQ(bigrams.unigrams.at("the city").logProb, -3 * kLn10);  // spaces belong to a field
  // The outer map is keyed by the first word, so its size counts contexts, not pairs: "new" is one
  // context with two followers.
  ASSERT_EQ(bigrams.bigrams.size(), 1u);
  // The later line replaces the earlier; a missing back-off is 0.
  EXPECT_EQ(bigrams.bigrams.at("new").at("york"), (Entry{-0.2f * kLn10, 0}));
  EXPECT_EQ(bigrams.bigrams.at("new").at("jersey"), (Entry{-0.7f * kLn10, 0}));
  EXPECT_EQ(bigrams.bigrams.at("new").size(), 2u);
}

TEST_F(ARPALanguageModelTests, ScoresBigramsThenBacksOffToUnigrams) {
  ARPALanguageModel model;
  model.unigrams["new"] = {-1.5f, -0.25f};
  model.unigrams["york"] = {-3.0f, -0.75f};
  model.bigrams["new"]["york"] = {-0.1f, -9.0f};
  // A missing bigram costs the previous word's unigram back-off plus the word's own unigram: "new"
  // after "york" gives -0.75 - 1.5 = -2.25. A context without a unigram adds nothing, so "york"
  // after "old" stays at -3.
  const struct {
    const char* name;
    std::string word;
    std::optional<std::string> prev;
    float score;
  } cases[] = {
      {"a stored bigram as stored", "york", "new", -0.1f},
      {"known word, no context", "york", std::nullopt, -3.0f},
      {"known word after a known word without bigram", "new", "york", -0.75f - 1.5f},
      {"unknown word, no context", "boston", std::nullopt, -23.026f},
      {"unknown word after a known word", "boston", "new", -0.25f + -23.026f},
      {"unknown context", "york", "old", -3.0f},
      {"the context's bigram back-off is not used", "new", "new", -0.25f - 1.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The view points into the case's own string, which lives until the loop over the cases is
    // done.
    const std::optional<std::string_view> prev =
        c.prev ? std::optional<std::string_view>(*c.prev) : std::nullopt;
    EXPECT_EQ(model.score(c.word, prev), c.score);
  }
}

TEST_F(ARPALanguageModelTests, SkipsWhatIsNotAnEntry) {
  const ARPALanguageModel model = loadText(
      "# made by hand\n"          // before any section: malformed
      "\\data\\ of this model\n"  // a header line however it goes on
      "ngram 1=4\n"
      "\\1-grams:\n"
      "-1.0\n"                   // a number alone: dropped silently
      "x\ta\n"                   // not a number: malformed
      "-1.5\tc\tnot-a-number\n"  // a back-off that is no number counts as 0
      "-0.5\t\tempty\n"          // consecutive tabs give an empty word
      "\\2-grams:\n"
      "-0.2\tc\n"  // too few fields
      "\\end\\\n"
      "\\1-grams:\n-9\tlate\n");
  // Only "c" and the empty word remain. The count line promises 4 unigrams, but that number is not
  // held against what was read.
  EXPECT_EQ(model.unigrams.size(), 2u);
  EXPECT_EQ(model.unigrams.at("c"), (Entry{-1.5f * kLn10, 0}));
  EXPECT_EQ(model.unigrams.at(""), (Entry{-0.5f * kLn10, 0}));
  // Nothing after the end marker is read, even under a new section header.
  EXPECT_FALSE(model.unigrams.contains("late"));
  EXPECT_TRUE(model.bigrams.empty());
  // Just two lines are reported. The lone number, the bigram with too few fields and the text
  // after the end marker leave no message.
  EXPECT_EQ(messages(), (std::vector<std::string>{"Skipping malformed ARPA line: # made by hand",
                                                  "Skipping malformed ARPA line: x\ta"}));
}

TEST_F(ARPALanguageModelTests, LinesReadTheSameWhateverTheirEndsAndChunks) {
  const std::string lines = "\\1-grams:\n-1\ta\n  -2\tb\t-0.5 \t\n-3\tc";
  const ARPALanguageModel unix = loadText(lines);
  std::string windows;
  // Each line feed becomes a carriage return and a line feed; the reader must drop the former, or
  // it would cling to the last field, as in "a\r".
  for (const char c : lines) windows += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const ARPALanguageModel crlf = loadText(windows);
  EXPECT_EQ(unix.unigrams.size(), 3u);  // the last line needs no line feed
  EXPECT_EQ(crlf.unigrams, unix.unigrams);
  // The line for "b" has two leading spaces and ends in a space and a tab. Both ends are trimmed
  // before the fields count, so -0.5 is still read as the back-off.
  EXPECT_EQ(unix.unigrams.at("b"), (Entry{-2 * kLn10, -0.5f * kLn10}));

  // Lines that cross the 65,536-byte chunk boundaries, at every offset around the first.
  for (int shift = 0; shift < 12; ++shift) {
    SCOPED_TRACE(shift);
    std::string content = "\\1-grams:\n";
    int count = 0;
    while (content.size() < 65536 - 6 + static_cast<std::size_t>(shift)) {
      content += "-1\t";
      content += word(count++);
      content += '\n';
    }
    content += "-4.25\tacross-the-boundary\t-0.125\n";
    // Filling up to three times 65,536 bytes makes the reader cross later chunk boundaries too.
    while (content.size() < 3 * 65536) {
      content += "-2\t";
      content += word(count++);
      content += '\n';
    }
    const ARPALanguageModel model = loadText(content);
    // The numbered words are all different, so the size is their count plus the one named line. An
    // entry lost at a boundary would lower it.
    EXPECT_EQ(model.unigrams.size(), static_cast<std::size_t>(count + 1));
    EXPECT_EQ(model.unigrams.at("across-the-boundary"), (Entry{-4.25f * kLn10, -0.125f * kLn10}));
    EXPECT_EQ(model.unigrams.at(word(count - 1)).logProb, -2 * kLn10);
  }
}

TEST_F(ARPALanguageModelTests, TextThatIsNotUTF8EndsTheReading) {
  const ARPALanguageModel model =
      loadText("\\1-grams:\n-1\tcaf\xC3\xA9\n-2\tbad\xC3\n-3\tafter\n\\end\\\n");
  // In "bad\xC3" a line feed follows a byte that needs a continuation byte. Reading stops there
  // without an exception: what came before is kept, while that line and "after" are lost.
  EXPECT_EQ(model.unigrams.size(), 1u);
  EXPECT_EQ(model.unigrams.at("caf\u00E9").logProb, -1 * kLn10);
  // Non-ASCII white space is trimmed as well.
  EXPECT_TRUE(loadText("\\1-grams:\n\u00A0-1\tx\u3000\n").unigrams.contains("x"));
}

TEST_F(ARPALanguageModelTests, AFileThatCannotBeOpenedIsAnError) {
  // A directory exists but cannot be read as a file; it must give the same error as a missing
  // path.
  for (const fs::path& path : {directory / "missing.arpa", directory.path()}) {
    SCOPED_TRACE(path);
    try {
      ARPALanguageModel::load(path);
      ADD_FAILURE() << "loaded";
    } catch (const ARPAError& error) {
      EXPECT_EQ(error.kind(), ARPAError::Kind::cannotOpen);
      EXPECT_EQ(error.errorDescription(), "Cannot open ARPA file: " + path.string());
    }
  }
  // An empty file is no error: it loads as a model without entries.
  EXPECT_TRUE(ARPALanguageModel::load(write("")).unigrams.empty());
}

TEST_F(ARPALanguageModelTests, FilesAndNumbersNoModelCanHoldAreRefused) {
  const std::string header = "\\data\\\nngram 1=2\n\n\\1-grams:\n-1\ta\t-0.5\n";
  const std::string afterHeader = ", line 6: ";
  // Limits apply to the converted value: -3e38 fits a float, but times 2.3026 it is about -6.9e38,
  // beyond the float range. The overlong entry is 3 + 65536 = 65,539 bytes, and the overlong last
  // line has no line feed at all.
  const struct {
    const char* name;
    std::string content;  // or, from "@", how to plant the file
    std::string error;    // after "<path>" where it ends in ": " or ", line"
  } cases[] = {
      {"a NaN unigram", header + "nan\tb\n", afterHeader + "log10 probability \"nan\" is not a finite number of at most 0"},
      {"a positive unigram", header + "0.25\tb\n", afterHeader + "log10 probability \"0.25\" is not a finite number of at most 0"},
      {"an infinite bigram", header + "\\2-grams:\n-INF\ta\tb\n",
       ", line 7: log10 probability \"-INF\" is not a finite number of at most 0"},
      {"a probability beyond float in natural log", header + "-3e38\tb\n",
       afterHeader + "log10 probability \"-3e38\" is not a finite number of at most 0"},
      {"a NaN unigram back-off", header + "-1\tb\tnan\n", afterHeader + "log10 back-off \"nan\" is not a finite number"},
      {"an infinite bigram back-off", header + "\\2-grams:\n-1\ta\tb\tinf\n",
       ", line 7: log10 back-off \"inf\" is not a finite number"},
      {"a line over 65,536 bytes", header + "-1\t" + std::string(65536, 'x') + "\n-2\tc\n",
       afterHeader + "longer than 65536 bytes"},
      {"a last line over 65,536 bytes", header + std::string(200000, 'x'), afterHeader + "longer than 65536 bytes"},
      {"a FIFO", "@fifo", "Cannot open ARPA file: "},
      {"a link to an endless device", "@zero", "Cannot open ARPA file: "},
      {"a link loop", "@loop", "Cannot open ARPA file: "},
      {"a file over 4 GiB", "@huge", "ARPA file is larger than 4294967296 bytes: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = directory / "planted.arpa";
    // The file of the previous case must go first: mkfifo and create_symlink fail on an existing
    // name, and writing through a leftover link would reach its target.
    fs::remove(path);
    if (c.content == "@fifo") {
      // Opening a FIFO for reading normally waits for a writer, and none comes here, so a loader
      // that simply opened it would hang the test.
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else if (c.content == "@zero") {
      fs::create_symlink("/dev/zero", path);
    } else if (c.content == "@loop") {
      // The link names itself, so resolving it never reaches a file.
      fs::create_symlink(path.filename(), path);
    } else if (c.content == "@huge") {
      write(header, path.filename().string());
      // The size is 4294967297 bytes, one more than the limit, so a file with a valid beginning is
      // refused for its size alone.
      fs::resize_file(path, (std::uintmax_t{4} << 30) + 1);  // sparse: no disk is used
    } else {
      write(c.content, path.filename().string());
    }
    try {
      ARPALanguageModel::load(path);
      ADD_FAILURE() << "loaded";
    } catch (const ARPAError& error) {
      // Errors tied to a line carry the path in the middle, the others at the end.
      const std::string expected = c.error.starts_with(", line")
                                       ? "Invalid ARPA file " + path.string() + c.error
                                       : c.error + path.string();
      EXPECT_EQ(error.errorDescription(), expected);
    }
  }
  // Positive back-offs are common, and -99 stands for a start marker's probability.
  const ARPALanguageModel model = loadText(header + "-99\t<s>\t0.75\n");
  // Only probabilities are capped at 0; a back-off has to be finite but may be positive.
  EXPECT_EQ(model.unigrams.at("<s>"), (Entry{-99 * kLn10, 0.75f * kLn10}));
}

TEST_F(ARPALanguageModelTests, OneModelIsScoredFromManyThreads) {
  ARPALanguageModel model;
  for (int i = 0; i < 200; ++i) {
    model.unigrams[word(i)] = {-static_cast<float>(i) / 10, -0.5f};
    model.bigrams[word(i)][word(i + 1)] = {-0.01f, 0};
  }
  std::vector<float> sums(8, 0.0f);
  std::vector<std::thread> threads;
  // The vector has its full size before the first thread starts, so the captured references stay
  // valid.
  for (float& sum : sums) {
    threads.emplace_back([&model, &sum] {
      for (int i = 0; i < 2000; ++i) {
        // Appending keeps g++ 12 from a false -Wrestrict warning on "w" + ….
        std::string word = "w";
        // The remainder runs past the 200 stored unigrams, so w200 to w209 take the unknown-word
        // score.
        word += std::to_string(i % 210);
        std::string prev = "w";
        prev += std::to_string((i + 7) % 200);
        sum += model.score(word, prev) + model.score(word, std::nullopt);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Each thread adds the same values in the same order, so even rounded float sums must agree
  // exactly.
  for (const float sum : sums) EXPECT_EQ(sum, sums.front());
}

}  // namespace
}  // namespace sonarelle
