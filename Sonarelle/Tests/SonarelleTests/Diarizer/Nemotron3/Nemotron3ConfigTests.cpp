/*
 * Pins down the configuration layer without loading a model: the geometry of each preset factory,
 * the counts derived from it, the lookup of presets by name, the initial streaming state and the
 * error texts. Most tests walk a table of rows and compare the object built for a row with literal
 * values, so a changed preset shows up as a failing row. The cases share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "Diarizer/Nemotron3/Nemotron3Config.h"
#include "Diarizer/Nemotron3/Nemotron3Error.h"
#include "Diarizer/Nemotron3/Nemotron3StreamingState.h"

namespace sonarelle {
namespace {

TEST(Nemotron3ConfigTests, PresetsHaveThePublishedGeometry) {
  struct Row {
    Nemotron3Config config;
    int chunkLen, rightContext, fifoLen, updatePeriod;
    std::string file;
  };
  const Row rows[] = {
      {Nemotron3Config::offline(), 340, 40, 40, 300, "Nemotron3Diarizer_offline.mlmodelc"},
      {Nemotron3Config::low(), 9, 4, 264, 222, "Nemotron3Diarizer_low.mlmodelc"},
      {Nemotron3Config::veryLow(), 6, 2, 264, 222, "Nemotron3Diarizer_verylow.mlmodelc"},
      {Nemotron3Config::ultraLow(), 3, 1, 264, 222, "Nemotron3Diarizer_ultra.mlmodelc"},
      {Nemotron3Config::fast(), 9, 4, 40, 40, "Nemotron3Diarizer_fast.mlmodelc"},
      {Nemotron3Config::efficient(), 48, 4, 264, 222, "Nemotron3Diarizer_efficient.mlmodelc"},
      {Nemotron3Config::fast24(), 24, 4, 40, 40, "Nemotron3Diarizer_fast24.mlmodelc"},
      {Nemotron3Config::fast32(), 32, 4, 40, 40, "Nemotron3Diarizer_fast32.mlmodelc"},
      {Nemotron3Config::fast128(), 128, 4, 40, 40, "Nemotron3Diarizer_fast128.mlmodelc"},
  };
  for (const Row& row : rows) {
    // Names the row in each failure message, since the expectations below are the same lines for
    // every preset.
    SCOPED_TRACE(row.file);
    EXPECT_EQ(row.config.chunkLen, row.chunkLen);
    EXPECT_EQ(row.config.chunkLeftContext, 0);
    EXPECT_EQ(row.config.chunkRightContext, row.rightContext);
    EXPECT_EQ(row.config.fifoLen, row.fifoLen);
    EXPECT_EQ(row.config.spkcacheLen, 264);
    EXPECT_EQ(row.config.spkcacheUpdatePeriod, row.updatePeriod);
    EXPECT_EQ(row.config.modelFileName, row.file);
    EXPECT_FALSE(row.config.splitGraph);
    EXPECT_EQ(row.config.hubSubdirectory(), "monolithic/v2");
    EXPECT_EQ(row.config.spkcacheSilFramesPerSpk, 1);
    EXPECT_FLOAT_EQ(row.config.predScoreThreshold, 0.25f);
  }
}

TEST(Nemotron3ConfigTests, DerivedCounts) {
  const Nemotron3Config offline = Nemotron3Config::offline();
  // The expected values follow from the offline preset: 340 + 40 = 380 encoder frames, times 8 mel
  // frames each = 3040. Packed are 264 cache + 40 FIFO + 380 chunk frames = 684. An encoder frame
  // lasts 0.08 s, so 340 of them make 27.2 s, and the latency adds the right context: 380 · 0.08 =
  // 30.4 s.
  EXPECT_EQ(offline.chunkEncFrames(), 380);
  EXPECT_EQ(offline.chunkMelFrames(), 3040);
  EXPECT_EQ(offline.packedFrames(), 684);
  EXPECT_DOUBLE_EQ(offline.chunkSeconds(), 27.2);
  EXPECT_DOUBLE_EQ(offline.latencySeconds(), 30.4);
  // 264 + 40 + 32 + 4 = 340: the right context counts towards the packed length here too.
  EXPECT_EQ(Nemotron3Config::fast32().packedFrames(), 340);
  EXPECT_FLOAT_EQ(offline.outputFrameSeconds(), 0.01f);
}

TEST(Nemotron3ConfigTests, PresetNames) {
  struct Row {
    std::string name;
    std::optional<std::string> file;  // nothing: no preset
    bool split = false;
    int chunkLen = 0;
  };
  // Lookup is exact: other letter case, a trailing space or an empty name finds nothing. A "-int8"
  // suffix works only on a known base name, so "x-int8" and "-int8" fail, while "fast-int8-int8"
  // shows that the suffix may be stacked, each one adding "_int8" to the file name.
  const Row rows[] = {
      {"offline", "Nemotron3Diarizer_offline.mlmodelc", false, 340},
      {"verylow", "Nemotron3Diarizer_verylow.mlmodelc", false, 6},
      {"ultra", "Nemotron3Diarizer_ultra.mlmodelc", false, 3},
      {"efficient", "Nemotron3Diarizer_efficient.mlmodelc", false, 48},
      {"fast-int8", "Nemotron3Diarizer_fast_int8.mlmodelc", false, 9},
      {"fast-int8-int8", "Nemotron3Diarizer_fast_int8_int8.mlmodelc", false, 9},
      {"fast32-split", "Nemotron3Diarizer_s32_split.mlmodelc", true, 32},
      {"fast32-split-w8a8", "Nemotron3Diarizer_s32_split_w8a8.mlmodelc", true, 32},
      {"c128-split", "Nemotron3Diarizer_c128_split.mlmodelc", true, 128},
      {"c128-split-int8", "Nemotron3Diarizer_c128_split_int8.mlmodelc", true, 128},
      {"c128-split-w8a8", "Nemotron3Diarizer_c128_split_w8a8.mlmodelc", true, 128},
      {"c192-split", "Nemotron3Diarizer_c192_split.mlmodelc", true, 192},
      {"c256-split", "Nemotron3Diarizer_c256_split.mlmodelc", true, 256},
      {"", std::nullopt},
      {"Fast", std::nullopt},
      {"veryLow", std::nullopt},
      {"ultraLow", std::nullopt},
      {"x-int8", std::nullopt},
      {"-int8", std::nullopt},
      {"fast ", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("name \"" + row.name + "\"");
    const std::optional<Nemotron3Config> config = Nemotron3Config::preset(row.name);
    // Stops the test on a mismatch, because the code below dereferences both optionals once the
    // config has a value.
    ASSERT_EQ(config.has_value(), row.file.has_value());
    if (!config) continue;
    EXPECT_EQ(config->modelFileName, *row.file);
    EXPECT_EQ(config->splitGraph, row.split);
    EXPECT_EQ(config->chunkLen, row.chunkLen);
    EXPECT_EQ(config->hubSubdirectory(), row.split ? "split" : "monolithic/v2");
    // The split presets differ among themselves in chunk length and file only; the remaining
    // geometry is common to them.
    if (row.split) {
      EXPECT_EQ(config->chunkLeftContext, 0);
      EXPECT_EQ(config->chunkRightContext, 4);
      EXPECT_EQ(config->fifoLen, 40);
      EXPECT_EQ(config->spkcacheLen, 264);
      EXPECT_EQ(config->spkcacheUpdatePeriod, 40);
    }
  }
  // The suffix changes nothing but the file.
  Nemotron3Config int8 = *Nemotron3Config::preset("fast-int8");
  // With the file name levelled, one comparison of the whole config covers the other fields.
  int8.modelFileName = Nemotron3Config::fast().modelFileName;
  EXPECT_EQ(int8, Nemotron3Config::fast());
}

TEST(Nemotron3ConfigTests, FreshStateIsZeroAtFullSize) {
  // The buffers have their full capacity from the start: 264 cache rows and 40 FIFO rows, each
  // with 512 embedding values and 8 predictions. The two length fields, not the vector sizes, tell
  // how many rows are in use.
  const Nemotron3StreamingState state(Nemotron3Config::offline());
  EXPECT_EQ(state.spkcache.size(), 264u * 512);
  EXPECT_EQ(state.spkcachePreds.size(), 264u * 8);
  EXPECT_EQ(state.fifo.size(), 40u * 512);
  EXPECT_EQ(state.fifoPreds.size(), 40u * 8);
  EXPECT_EQ(state.spkcacheLength, 0);
  EXPECT_EQ(state.fifoLength, 0);
  EXPECT_FALSE(state.spkcacheCompressed);
  for (const auto* values : {&state.spkcache, &state.spkcachePreds, &state.fifo, &state.fifoPreds}) {
    EXPECT_TRUE(std::all_of(values->begin(), values->end(), [](float v) { return v == 0.0f; }));
  }
}

TEST(Nemotron3ConfigTests, ErrorDescriptionsPutTheDetailAfterTheirPrefix) {
  struct Row {
    Nemotron3Error error;
    std::string description;
  };
  // An empty detail still leaves the prefix with its trailing space.
  const Row rows[] = {
      {Nemotron3Error::modelLoadFailed(""), "Failed to load Nemotron 3 diarization model: "},
      {Nemotron3Error::inferenceFailed("Missing chunk_pre_encode_embs output"),
       "Nemotron 3 diarization inference failed: Missing chunk_pre_encode_embs output"},
      {Nemotron3Error::invalidState("x"), "Invalid Nemotron 3 diarization state: x"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.error.errorDescription(), row.description);
    // what() must carry the same text, so a handler that knows only std::exception loses nothing.
    EXPECT_STREQ(row.error.what(), row.description.c_str());
  }
}

}  // namespace
}  // namespace sonarelle
