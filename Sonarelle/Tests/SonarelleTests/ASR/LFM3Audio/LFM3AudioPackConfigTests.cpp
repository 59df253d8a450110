/*
 * Checks how the pack's config.json is read, written back and refused, and how call plans are
 * derived from its stages. Most tests start from a sample config, change one thing, turn it into
 * text and load it again through a temporary file. Two kinds of failure are kept apart: JSON that
 * cannot be decoded raises the platform's decoding error, while JSON that decodes but does not
 * describe a usable pack raises an invalid-model error.
 */
#include "ASR/LFM3Audio/LFM3AudioPackConfig.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ASR/LFM3Audio/LFM3AudioError.h"
#include "Foundation/JSONCoding.h"
#include "LFM3AudioFixtures.h"
#include "TemporaryDirectory.h"

namespace sonarelle {
namespace {

using Config = LFM3AudioPackConfig;
using Function = LFM3AudioPackConfig::Function;
using Plan = LFM3AudioPackConfig::CallPlan;
using testing::packConfigText;
using testing::samplePackConfig;

// `text` with its one occurrence of `from` replaced.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  // A missing pattern is recorded as a test failure but does not stop the function, so the check
  // below is still needed: replace throws when its position is npos. The patterns rely on the
  // exact compact spelling that packConfigText writes.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

Config loadText(const platform::testing::TemporaryDirectory& directory, const std::string& text) {
  // The path is the same on each call, so a test that loads several texts overwrites the file and
  // can share one directory.
  const auto file = directory / "assets" / "config.json";
  testing::writeTextFile(file, text);
  return Config::load(file);
}

// Uses handwritten JSON instead of the writer, so a mistake made the same way in reading and
// writing cannot hide. It also covers an unknown key, which is ignored, and a theta written as a
// whole number, 10000, which reads as 1e4.
TEST(LFM3AudioPackConfigTests, ReadsTheFileFormat) {
  platform::testing::TemporaryDirectory directory;
  const Config config = loadText(directory, R"({
    "hidden_size": 2048, "vocab_size": 125100, "head_dim": 64, "cache_len": 4096,
    "fifo_len": 128, "sliding_window": 512, "model_type": "ignored",
    "rope": {"full": {"theta": 1000000.0, "pairs": 32}, "sliding": {"theta": 10000, "pairs": 16}},
    "embedding": {"file": "embed_tokens.f16.bin", "shape": [125100, 2048]},
    "stages": [{"package": "A.mlpackage", "functions": [
      {"name": "decode", "q": 1, "role": "decode"},
      {"name": "p64", "q": 64, "span": 2048, "role": "prefill", "calls": ["p64a", "p64b"]}]}],
    "prefill": {"buckets": [16, 64], "pad_first": true},
    "topk": {"k": 8, "chunks": 16, "chunk_size": 7819},
    "head": {"package": "Head.mlpackage"}})");
  EXPECT_EQ(config.hiddenSize, 2048);
  EXPECT_EQ(config.vocabSize, 125100);
  EXPECT_EQ(config.headDim, 64);
  EXPECT_EQ(config.cacheLen, 4096);
  EXPECT_EQ(config.fifoLen, 128);
  EXPECT_EQ(config.slidingWindow, 512);
  EXPECT_EQ(config.rope.at("full"), (Config::Rope{1e6, 32}));
  EXPECT_EQ(config.rope.at("sliding"), (Config::Rope{1e4, 16}));
  EXPECT_EQ(config.embedding, (Config::Embedding{"embed_tokens.f16.bin", {125100, 2048}}));
  ASSERT_EQ(config.stages.size(), 1u);
  EXPECT_EQ(config.stages[0].package, "A.mlpackage");
  // decode has neither span nor calls in the text, and both must come back as absent rather than
  // as zero or an empty list.
  EXPECT_EQ(config.stages[0].functions,
            (std::vector<Function>{{"decode", 1, std::nullopt, "decode", std::nullopt},
                                   {"p64", 64, 2048, "prefill", std::vector<std::string>{"p64a", "p64b"}}}));
  EXPECT_EQ(config.prefill, (Config::Prefill{{16, 64}, true}));
  EXPECT_EQ(config.topk, (Config::TopK{8, 16, 7819}));
  EXPECT_EQ(config.head.package, "Head.mlpackage");
}

// Equality after a round trip shows that no field is lost. The searches for quoted key names add
// what equality cannot show: an absent value is left out of the text altogether.
TEST(LFM3AudioPackConfigTests, WritesBackWhatItReads) {
  platform::testing::TemporaryDirectory directory;
  Config config = samplePackConfig();
  EXPECT_EQ(loadText(directory, packConfigText(config)), config);
  // Absent optional parts are left out of the file, and stay absent.
  config.topk.reset();
  config.stages[1].functions[0].calls = std::vector<std::string>{"decode_512", "decode_512"};
  const std::string text = packConfigText(config);
  EXPECT_EQ(text.find("\"topk\""), std::string::npos);
  EXPECT_EQ(loadText(directory, text), config);
  // This is the only call list the test has set, and the text must then hold no "calls" key at
  // all, so the sample pack has to come without call lists of its own.
  config.stages[1].functions[0].calls.reset();
  for (Config::Stage& stage : config.stages) {
    for (Function& function : stage.functions) function.span.reset();
  }
  const std::string bare = packConfigText(config);
  EXPECT_EQ(bare.find("\"span\""), std::string::npos);
  EXPECT_EQ(bare.find("\"calls\""), std::string::npos);
  EXPECT_EQ(loadText(directory, bare), config);
}

TEST(LFM3AudioPackConfigTests, RefusesFilesThatAreNotAUsablePack) {
  const std::string valid = packConfigText(samplePackConfig());
  using Edit = std::function<void(Config&)>;
  // A row with a message expects LFM3AudioError; a row without one expects a DecodingError of the
  // given kind, dataCorrupted unless stated otherwise.
  struct Case {
    const char* name;
    std::string text;
    // The invalid-model message, or none when the platform's decoding error is expected.
    std::optional<std::string> message;
    platform::DecodingError::Kind kind = platform::DecodingError::Kind::dataCorrupted;
  };
  // For faults that a Config can still express. Missing keys and wrong types cannot be written
  // that way, so those rows edit the text with replaced instead.
  const auto edited = [](const Edit& edit) {
    Config config = samplePackConfig();
    edit(config);
    return packConfigText(config);
  };
  const std::string unexpected = "unexpected backbone pack config";
  // The first four rows decode well and fail the pack's own rules: a hidden size of 2048, both
  // rope entries and at least one stage. The rest fail in decoding. 2048.5 is a number but not an
  // integer, and 4294967296 is 2^32, too large for a 32-bit field; both count as corrupted data,
  // not as a type mismatch.
  const Case cases[] = {
      {"hidden 1024", edited([](Config& c) { c.hiddenSize = 1024; }), unexpected},
      {"rope with only full", edited([](Config& c) { c.rope.erase("sliding"); }), unexpected},
      {"rope with only sliding", edited([](Config& c) { c.rope.erase("full"); }), unexpected},
      {"no stages", edited([](Config& c) { c.stages.clear(); }), unexpected},
      {"missing cache_len", replaced(valid, "\"cache_len\":4096,", ""), std::nullopt,
       platform::DecodingError::Kind::keyNotFound},
      {"missing head", replaced(valid, ",\"head\":{\"package\":\"LFM3-Head-int8b32.mlpackage\"}", ""),
       std::nullopt, platform::DecodingError::Kind::keyNotFound},
      {"hidden size as text", replaced(valid, "\"hidden_size\":2048", "\"hidden_size\":\"2048\""),
       std::nullopt, platform::DecodingError::Kind::typeMismatch},
      {"pad_first as number", replaced(valid, "\"pad_first\":true", "\"pad_first\":1"), std::nullopt,
       platform::DecodingError::Kind::typeMismatch},
      {"half a row", replaced(valid, "\"hidden_size\":2048", "\"hidden_size\":2048.5"), std::nullopt},
      {"beyond 32 bits", replaced(valid, "\"vocab_size\":125100", "\"vocab_size\":4294967296"),
       std::nullopt},
      {"not JSON", valid.substr(0, valid.size() - 1), std::nullopt},
  };
  platform::testing::TemporaryDirectory directory;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      loadText(directory, c.text);
      ADD_FAILURE() << "loaded";
    } catch (const LFM3AudioError& error) {
      EXPECT_EQ(error.kind(), LFM3AudioError::Kind::invalidModel);
      // Comparing optionals also catches the wrong error type: for a row that expects a decoding
      // error c.message is empty, so this cannot match.
      EXPECT_EQ(std::optional<std::string>(error.message()), c.message);
    } catch (const platform::DecodingError& error) {
      EXPECT_FALSE(c.message) << error.debugDescription();
      EXPECT_EQ(error.kind(), c.kind) << error.debugDescription();
    }
  }
  // Whole numbers are integers whatever their spelling.
  EXPECT_EQ(loadText(directory, replaced(valid, "\"hidden_size\":2048", "\"hidden_size\":2048.0")).hiddenSize,
            2048);
  try {
    // A file that does not exist is reported as a missing model, and the message gives the file
    // name without its directory.
    Config::load(directory / "absent" / "config.json");
    ADD_FAILURE() << "loaded";
  } catch (const LFM3AudioError& error) {
    EXPECT_EQ(error.errorDescription(), "LFM3-Audio model not found: config.json");
  }
}

TEST(LFM3AudioPackConfigTests, PackageNamesMustStayInsideTheModelFolder) {
  platform::testing::TemporaryDirectory directory;
  // Beyond separators and the dot folders, this includes "..mlpackage", which is "." once its
  // ending is removed, and a name with an embedded NUL. That one needs the explicit length 3,
  // since the literal alone would stop after "a".
  const std::vector<std::string> refused = {"../x", "/abs", "a/b", "a/b.mlpackage", ".", "..",
                                            "..mlpackage", "", std::string("a\0b", 3), "x.mlpackage/"};
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    // Tries each name as the head and as the second stage's package, so a check that covered only
    // the first stage would fail here.
    for (bool head : {false, true}) {
      Config config = samplePackConfig();
      (head ? config.head.package : config.stages[1].package) = name;
      try {
        loadText(directory, packConfigText(config));
        ADD_FAILURE() << "loaded";
      } catch (const LFM3AudioError& error) {
        EXPECT_EQ(error.errorDescription(),
                  "Invalid LFM3-Audio model: pack package name " + name + " is not a file name");
      }
    }
  }
  Config config = samplePackConfig();
  // The rule is about being a plain file name, not about the ending: another extension, no
  // extension and even "..." are accepted and kept unchanged.
  config.stages[0].package = "Stage.mlmodelc";
  config.stages[1].package = "Stage-B";
  config.head.package = "...";
  EXPECT_EQ(loadText(directory, packConfigText(config)), config);
  // Only the extension is removed. A leading dot does not start one, so ".hidden" stays whole.
  EXPECT_EQ(Config::modelName("LFM3-A-C4160-int8b32.mlpackage"), "LFM3-A-C4160-int8b32");
  EXPECT_EQ(Config::modelName("Stage-B"), "Stage-B");
  EXPECT_EQ(Config::modelName(".hidden"), ".hidden");
}

// Plans are built from the last stage's decode and prefill functions. Each takes q, the span (4096
// when absent) and one function name per stage, which is the call list if there is one and
// otherwise the function's own name repeated.
TEST(LFM3AudioPackConfigTests, CallPlansComeFromTheLastStageOnce) {
  const auto function = [](std::string name, int q, std::optional<int> span, std::string role,
                           std::optional<std::vector<std::string>> calls = std::nullopt) {
    return Function{std::move(name), q, span, std::move(role), std::move(calls)};
  };
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    int stageCount;
    std::vector<Function> earlier;  // the functions of every stage but the last
    std::vector<Function> last;
    std::vector<Plan> plans;
  };
  // In the first row an explicit span of 0 stays 0. In the second, a and b both call x and y, so a
  // is kept with q 1 and span 512 and b is dropped, while x has no list and becomes x, x. Roles
  // match exactly: "Decode" and "encode" give no plan.
  const Case cases[] = {
      {"span absent and zero", 2, {},
       {function("d", 1, std::nullopt, "decode"), function("p", 64, 0, "prefill")},
       {{1, 4096, {"d", "d"}}, {64, 0, {"p", "p"}}}},
      {"same calls twice keep the first", 2, {},
       {function("a", 1, 512, "decode", Names{"x", "y"}), function("b", 16, 2048, "prefill", Names{"x", "y"}),
        function("x", 8, std::nullopt, "prefill"), function("c", 4, 1, "prefill", Names{"x|y"})},
       // The key is the joined list, so a single name "x|y" repeats ["x", "y"].
       {{1, 512, {"x", "y"}}, {8, 4096, {"x", "x"}}}},
      {"other roles", 2, {},
       {function("e", 1, std::nullopt, "encode"), function("D", 1, std::nullopt, "Decode"),
        function("p", 13, std::nullopt, "prefill")},
       {{13, 4096, {"p", "p"}}}},
      {"only other roles", 2, {}, {function("e", 1, std::nullopt, "encode")}, {}},
      {"earlier stages are not consulted", 2,
       {function("early", 1, std::nullopt, "decode")}, {}, {}},
      {"three stages", 3, {function("d", 1, std::nullopt, "decode")},
       {function("d", 1, std::nullopt, "decode")}, {{1, 4096, {"d", "d", "d"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = samplePackConfig();
    // Fills all stages with the earlier functions and then replaces those of the last one, so the
    // two lists can differ within a row.
    config.stages.assign(c.stageCount, {"S.mlpackage", c.earlier});
    config.stages.back().functions = c.last;
    EXPECT_EQ(config.callPlans(), c.plans);
  }
  // Loading refuses a pack without stages, but a Config built in memory can have none, and
  // callPlans then has no last stage to read and must return an empty list.
  Config empty = samplePackConfig();
  empty.stages.clear();
  EXPECT_TRUE(empty.callPlans().empty());
}

}  // namespace
}  // namespace sonarelle
