/*
 * Checks how a streaming configuration is read from metadata text, how absent or ill-typed values
 * fall back or are derived from others, and how a language name leads to a prompt id. Reading and
 * validating are separate steps: fromMetadataFile is lenient about single values, and checkUsable
 * then rejects those a model could not work with. The fixture's read() covers the first step, and
 * failure() runs both and returns the error text.
 */
#include "ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfig.h"

#include <gtest/gtest.h>

#include <fstream>

#include "TemporaryDirectory.h"
#include "ThrownError.h"

namespace {

using sonarelle::NemotronMultilingualStreamingConfig;
using sonarelle::testing::thrownDescription;

class MultilingualConfigTests : public ::testing::Test {
 protected:
  // Each call truncates and rewrites the same file, so one test can go through many documents. The
  // temporary stream is closed at the end of its statement, before the file is parsed.
  NemotronMultilingualStreamingConfig read(const std::string& text) {
    const auto path = directory_.path() / "metadata.json";
    std::ofstream(path, std::ios::trunc) << text;
    return NemotronMultilingualStreamingConfig::fromMetadataFile(path);
  }
  // Both steps run inside the lambda, so an error from either is returned; a document that passes
  // gives "no error".
  std::string failure(const std::string& text) {
    return thrownDescription([&] { read(text).checkUsable(); });
  }

  platform::testing::TemporaryDirectory directory_;
};

TEST_F(MultilingualConfigTests, DefaultsAndDerivedValues) {
  const NemotronMultilingualStreamingConfig defaults;
  EXPECT_EQ(defaults.chunkMs, 1120);
  EXPECT_EQ(defaults.totalMelFrames, 121);
  EXPECT_EQ(defaults.blankIdx, 13087);
  // 112 chunk frames of 160 samples make 17,920, and the 121 total frames above are those 112 plus
  // a cache of 9.
  EXPECT_EQ(defaults.chunkSamples(), 17920);
  EXPECT_EQ(defaults.promptDictionary, (std::map<std::string, std::int64_t>{{"auto", 101}}));
  EXPECT_TRUE(defaults.langTagTokenIds.empty());
  EXPECT_EQ(read("{}"), defaults);
  EXPECT_NO_THROW(defaults.checkUsable());

  struct Case {
    const char* text;
    std::int64_t chunkMs, totalMelFrames, chunkSamples, blankIdx;
  };
  // Left out, chunk_ms is 10 per chunk frame (56 gives 560), the total is the chunk plus 9 (65,
  // even when pre_encode_cache says 20), and the blank is vocab_size. Samples follow the frames
  // and not chunk_ms, so 600 ms still gives 56 × 160 = 8,960. An ill-typed value counts as absent:
  // with vocab_size 4096.5 the blank stays 13087.
  const Case cases[] = {
      {R"({"chunk_mel_frames": 56})", 560, 65, 8960, 13087},
      {R"({"chunk_mel_frames": 56, "pre_encode_cache": 20})", 560, 65, 8960, 13087},
      {R"({"chunk_mel_frames": 56, "chunk_ms": 600})", 600, 65, 8960, 13087},
      {R"({"vocab_size": 4096})", 1120, 121, 17920, 4096},
      {R"({"vocab_size": 4096, "blank_idx": 0})", 1120, 121, 17920, 0},
      {R"({"chunk_mel_frames": "56", "vocab_size": 4096.5, "blank_idx": null})", 1120, 121, 17920, 13087},
      // Integral numbers are integers however they are written; fractions and values past 64
      // bits are not.
      {R"({"chunk_mel_frames": 56.0, "vocab_size": 4.096e3})", 560, 65, 8960, 4096},
      {R"({"chunk_mel_frames": 5.6e1, "chunk_ms": 6E2, "blank_idx": -0.0})", 600, 65, 8960, 0},
      {R"({"chunk_mel_frames": 56.25, "vocab_size": 1e19, "blank_idx": -9.3e18})", 1120, 121, 17920, 13087},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const NemotronMultilingualStreamingConfig config = read(c.text);
    EXPECT_EQ(config.chunkMs, c.chunkMs);
    EXPECT_EQ(config.totalMelFrames, c.totalMelFrames);
    EXPECT_EQ(config.chunkSamples(), c.chunkSamples);
    EXPECT_EQ(config.blankIdx, c.blankIdx);
  }
}

TEST_F(MultilingualConfigTests, CompoundValuesAreTakenWholeOrNotAtAll) {
  const NemotronMultilingualStreamingConfig defaults;
  // The string "24" discards the whole shape; keeping the three good numbers would give a shape of
  // the wrong rank.
  EXPECT_EQ(read(R"({"cache_channel_shape": [1, "24", 56, 1024]})").cacheChannelShape, defaults.cacheChannelShape);
  EXPECT_EQ(read(R"({"cache_time_shape": [1, 2, 3, 4]})").cacheTimeShape, (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(read(R"({"lang_tag_token_ids": [5, 5, 7]})").langTagTokenIds, (std::set<std::int64_t>{5, 7}));
  EXPECT_TRUE(read(R"({"lang_tag_token_ids": [5, 1.5]})").langTagTokenIds.empty());
  // One bad entry drops the valid "en" as well, and the default dictionary stays.
  EXPECT_EQ(read(R"({"prompt_dictionary": {"en": 0, "fr": "1"}})").promptDictionary, defaults.promptDictionary);
  const NemotronMultilingualStreamingConfig written = read(
      R"({"cache_time_shape": [1.0, 2, 3e0, 4], "lang_tag_token_ids": [5.0, 7],)"
      R"( "prompt_dictionary": {"en": 0.0, "fr": 1e0}})");
  EXPECT_EQ(written.cacheTimeShape, (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(written.langTagTokenIds, (std::set<std::int64_t>{5, 7}));
  EXPECT_EQ(written.promptDictionary, (std::map<std::string, std::int64_t>{{"en", 0}, {"fr", 1}}));
  // An empty dictionary is well formed, so it replaces the default instead of falling back to it.
  EXPECT_EQ(read(R"({"prompt_dictionary": {}})").promptDictionary.size(), 0u);
}

TEST_F(MultilingualConfigTests, DocumentsThatAreNoObjectFail) {
  EXPECT_EQ(thrownDescription([&] { read("[]"); }), "ASR processing failed: Invalid multilingual metadata.json format");
  EXPECT_EQ(thrownDescription([&] { read("12"); }), "ASR processing failed: Invalid multilingual metadata.json format");
  // For empty text only the failure itself is required; the message is left open.
  EXPECT_NE(thrownDescription([&] { read(""); }), "no error");
  EXPECT_THROW(NemotronMultilingualStreamingConfig::fromMetadataFile(directory_.path() / "absent.json"),
               platform::Error);
}

TEST_F(MultilingualConfigTests, UnusableValuesAreRejectedByKey) {
  // Each document must be refused with the key named beside it. Several sit just past a limit:
  // 13421773 × 160 = 2,147,483,680 samples exceeds the 32-bit maximum of 2,147,483,647, 2147483648
  // is one above that maximum and -2147483649 one below the minimum. The pairs of 16384 multiply
  // to 2^28 elements, the same size at which encoder_dim is refused.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"chunk_mel_frames": 0})", "chunk_mel_frames"},
      {R"({"chunk_mel_frames": 13421773, "total_mel_frames": 20})", "chunk_mel_frames"},
      {R"({"mel_features": 0})", "mel_features"},
      {R"({"pre_encode_cache": -1})", "pre_encode_cache"},
      {R"({"pre_encode_cache": 10, "total_mel_frames": 9})", "pre_encode_cache"},
      {R"({"mel_features": 16384, "total_mel_frames": 16384})", "total_mel_frames"},
      {R"({"vocab_size": 0})", "vocab_size"},
      {R"({"vocab_size": 2147483648})", "vocab_size"},
      {R"({"blank_idx": -2147483649})", "blank_idx"},
      {R"({"blank_idx": -1})", "blank_idx"},
      {R"({"vocab_size": 16, "blank_idx": 17})", "blank_idx"},
      {R"({"encoder_dim": 0})", "encoder_dim"},
      {R"({"encoder_dim": 268435456})", "encoder_dim"},
      {R"({"decoder_hidden": -640})", "decoder_hidden"},
      {R"({"decoder_layers": 0})", "decoder_layers"},
      // LSTM states whose products overflow 32 bits, or need two 4 GiB arrays.
      {R"({"decoder_layers": 46341, "decoder_hidden": 46341})", "decoder_hidden"},
      {R"({"decoder_layers": 32768, "decoder_hidden": 32768})", "decoder_hidden"},
      {R"({"decoder_layers": 2, "decoder_hidden": 524289})", "decoder_hidden"},
      {R"({"cache_channel_shape": [1, 0, 56]})", "cache_channel_shape"},
      {R"({"cache_channel_shape": []})", "cache_channel_shape"},
      {R"({"cache_time_shape": [16384, 16384]})", "cache_time_shape"},
      {R"({"default_prompt_id": 4294967296})", "default_prompt_id"},
      {R"({"prompt_dictionary": {"en": 2147483648}})", "prompt_dictionary"},
  };
  for (const auto& [text, key] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(failure(text), std::string("ASR processing failed: Invalid multilingual metadata.json value for ") + key);
  }
  // A cache of zero frames is usable, and a negative chunk_ms does not make the check fail.
  EXPECT_EQ(failure(R"({"pre_encode_cache": 0, "chunk_ms": -5})"), "no error");
  // The edges that stay usable: the blank first or right after the vocabulary, and the largest
  // LSTM states.
  EXPECT_EQ(failure(R"({"vocab_size": 16, "blank_idx": 0})"), "no error");
  EXPECT_EQ(failure(R"({"vocab_size": 16, "blank_idx": 16})"), "no error");
  // 2 × 524288 = 1,048,576 values is still accepted, while a hidden size one larger is refused in
  // the list above.
  EXPECT_EQ(failure(R"({"decoder_layers": 2, "decoder_hidden": 524288})"), "no error");
}

TEST_F(MultilingualConfigTests, PromptLookup) {
  const NemotronMultilingualStreamingConfig defaults;
  // The default dictionary knows only "auto", so no language, an empty one and unknown ones all
  // end at 101.
  for (const std::optional<std::string>& language :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("auto"),
        std::optional<std::string>("xx"), std::optional<std::string>("auto_x")}) {
    SCOPED_TRACE(language.value_or("<none>"));
    EXPECT_EQ(defaults.promptId(language), 101);
  }

  NemotronMultilingualStreamingConfig config;
  // There is no "auto" entry here, so the 101 expected for unmatched names comes from the default
  // prompt id and not from the dictionary.
  config.promptDictionary = {{"en", 0}, {"pt-BR", 40}, {"zh-TW", 7}, {"en-US", 9}};
  // Case and the choice of "-" or "_" do not matter, and stray separators at either end are
  // ignored. A full match wins over the base language, so "en-us" is 9, while "en_GB" falls back
  // to "en" and gives 0. The fallback does not work the other way: "pt" does not find "pt-BR".
  const std::pair<const char*, std::int64_t> cases[] = {
      {"en", 0},    {"EN", 0},    {"en-us", 9}, {"en_GB", 0},  {"pt_br", 40}, {"pt", 101},
      {"-en", 0},   {"zh_tw", 7}, {"ZH-tw", 7}, {"--en", 0},   {"en-", 0},    {"fr-FR", 101},
  };
  for (const auto& [language, id] : cases) {
    SCOPED_TRACE(language);
    EXPECT_EQ(config.promptId(std::string(language)), id);
  }
  config.promptDictionary.clear();
  EXPECT_EQ(config.promptId(std::string("en")), 101);
}

}  // namespace
