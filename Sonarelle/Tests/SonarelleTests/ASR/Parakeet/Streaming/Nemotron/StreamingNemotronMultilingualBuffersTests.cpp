// The recogniser's chunk buffers and silence gate, and partial-transcript publication, with the
// parsers of their process-wide settings.
#include <gtest/gtest.h>

#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "Numerics/Float16.h"
#include "StreamingNemotronMultilingualAsrManagerTesting.h"
#include "TemporaryDirectory.h"
#include "ThrownError.h"
#include "NemotronMultilingualFixtures.h"

namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using sonarelle::TokenTiming;
using sonarelle::testing::thrownDescription;
using Manager = sonarelle::StreamingNemotronMultilingualAsrManager;
using Testing = sonarelle::StreamingNemotronMultilingualAsrManagerTesting;

// [1, rows, columns] whose element (r, c) is 100 r + c, laid out with `strides`.
std::shared_ptr<MLMultiArray> numbered(int rows, int columns, std::vector<int> strides,
                                       MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
  // Strides count elements, not bytes, and the leading dimension is fixed at 1. With {320, 40, 2},
  // element (1, 3) sits at offset 40 + 6 = 46, which leaves unused slots between columns and after
  // each row.
  auto array = platform::makeStridedArray({1, rows, columns}, type, std::move(strides));
  for (int r = 0; r < rows; ++r) {
    // Writing goes through logical indices, so the same (r, c) holds the same value in any layout,
    // and the tests can compare layouts by value. Past 100 columns values repeat between rows: (5,
    // 111) and (6, 11) are both 611.
    for (int c = 0; c < columns; ++c) (*array)[{0, r, c}] = 100.0 * r + c;
  }
  return array;
}

// Row-major with no gaps: one column is one element on, one row is `columns` elements on.
std::shared_ptr<MLMultiArray> dense(int rows, int columns) { return numbered(rows, columns, {rows * columns, columns, 1}); }

TEST(MultilingualSettingsTests, ParsersOfTheProcessSettings) {
  // Of these values only 0.01 lies strictly between 0 and 1 and is kept. The rest give 0, the
  // value that turns the silence gate off, so a mistyped setting can't make the gate drop audio.
  const std::pair<std::optional<std::string>, float> thresholds[] = {
      {"0.01", 0.01f}, {"1", 0}, {"1.5", 0}, {"0", 0}, {"-0.2", 0}, {"abc", 0}, {"", 0}, {std::nullopt, 0}, {"nan", 0}};
  for (const auto& [value, expected] : thresholds) {
    EXPECT_EQ(Manager::parseVadRmsThreshold(value), expected) << value.value_or("<unset>");
  }
  // The fallback is 2 chunks. A plus sign is accepted, but a leading space, a fraction or a count
  // below 1 is not, and the twenty-digit number falls back because it doesn't fit in 64 bits.
  const std::pair<std::optional<std::string>, std::int64_t> hangovers[] = {
      {"3", 3}, {"+4", 4}, {"0", 2}, {"-1", 2}, {"2.5", 2}, {" 3", 2}, {"", 2}, {"99999999999999999999", 2}, {std::nullopt, 2}};
  for (const auto& [value, expected] : hangovers) {
    EXPECT_EQ(Manager::parseVadHangoverChunks(value), expected) << value.value_or("<unset>");
  }
  // The setting works as an off switch: the rescue is on when it is unset, and "0", "FALSE" and
  // "No" leave it on, while "1" and "yes" disable it.
  const std::pair<std::optional<std::string>, bool> rescue[] = {
      {std::nullopt, true}, {"0", true}, {"FALSE", true}, {"No", true}, {"1", false}, {"yes", false}, {"", false}};
  for (const auto& [value, expected] : rescue) {
    EXPECT_EQ(Manager::parseBlankRescueEnabled(value), expected) << value.value_or("<unset>");
  }
  // Only unset or unreadable text gives 0.0025. Unlike the silence threshold, 0 and -1 pass
  // through unchanged, so callers have to test for a value above 0 themselves.
  const std::pair<std::optional<std::string>, float> rescueThresholds[] = {
      {"0.01", 0.01f}, {"abc", 0.0025f}, {"0", 0}, {"-1", -1}, {std::nullopt, 0.0025f}};
  for (const auto& [value, expected] : rescueThresholds) {
    EXPECT_EQ(Manager::parseRescueRmsThreshold(value), expected) << value.value_or("<unset>");
  }
  // Off when unset. The text is not trimmed, so " 0" is not "0" and turns the log on, and "no"
  // turns it on as well, although the rescue setting above treats "No" as a negative.
  const std::pair<std::optional<std::string>, bool> biasLog[] = {
      {"1", true}, {"false", false}, {"FALSE", false}, {"0", false}, {" 0", true}, {"no", true}, {"", false}, {std::nullopt, false}};
  for (const auto& [value, expected] : biasLog) {
    EXPECT_EQ(Manager::parseBiasLogEnabled(value), expected) << value.value_or("<unset>");
  }
}

TEST(MultilingualBuffersTests, SilenceGateSkipsRunsOfQuietChunks) {
  Manager manager;
  // The RMS of a constant signal is the constant itself, so these chunks measure 0.5 and 0.001
  // against a threshold of 0.01.
  const std::vector<float> speech(2560, 0.5f), quiet(2560, 0.001f);
  // With a hangover of 2, the first quiet chunk in a row still passes and skipping begins with the
  // second. Speech resets the run, so the first empty chunk, which counts as quiet, passes again
  // and the next one is skipped.
  const std::pair<std::vector<float>, bool> run[] = {
      {speech, false}, {quiet, false}, {quiet, true}, {quiet, true}, {speech, false}, {{}, false}, {{}, true}};
  for (const auto& [chunk, skipped] : run) {
    EXPECT_EQ(Testing::silenceGate(manager, chunk, 0.01f, 2), skipped);
  }
  EXPECT_EQ(manager.vadSkipCount(), 3);
  // Only skipped chunks move the frame base, by one frame per 1280 samples: 2 + 2 + 0 = 4. Speech
  // and the quiet chunks that pass leave it alone here.
  EXPECT_EQ(Testing::frameBase(manager), 4) << "two 2560-sample chunks and an empty one";
  // A short chunk advances by whole frames only; an RMS equal to the threshold is speech.
  EXPECT_TRUE(Testing::silenceGate(manager, std::vector<float>(1000, 0.0f), 0.01f, 1));
  // 1000 samples are less than one frame of 1280, so the base stays at 4, yet the chunk still
  // counts as skipped.
  EXPECT_EQ(Testing::frameBase(manager), 4);
  // 0.25 and its square are exact in binary, so the RMS equals the threshold without rounding, and
  // the result rests on the comparison being strict.
  EXPECT_FALSE(Testing::silenceGate(manager, std::vector<float>(2560, 0.25f), 0.25f, 1));
  EXPECT_EQ(Testing::lowRun(manager), 0);
  EXPECT_FALSE(Testing::silenceGate(manager, quiet, 0.0f, 1)) << "a threshold of 0 turns the gate off";
  EXPECT_EQ(manager.vadSkipCount(), 4);
}

TEST(MultilingualBuffersTests, MelCacheInFrontOfTheChunk) {
  Manager manager;
  manager.reset();  // the default geometry: 128 bands, 9 cached frames, 121 in all
  auto first = dense(128, 112);
  // Chunk frame c lands in column 9 + c, behind the nine cache columns. Column 9 is therefore
  // frame 0 (500) and column 120 is frame 111 (500 + 111 = 611).
  const auto input = Testing::prependMelCache(manager, *first);
  EXPECT_EQ(input->shape(), (std::vector<int>{1, 128, 121}));
  EXPECT_EQ(((*input)[{0, 5, 8}]), 0.0) << "no cache after a reset";
  EXPECT_EQ(((*input)[{0, 5, 9}]), 500.0);
  EXPECT_EQ(((*input)[{0, 5, 120}]), 611.0);

  // A chunk shorter than the cache yields a cache of its own length, 5 frames instead of 9.
  auto shortChunk = dense(128, 5);
  auto cache = Testing::extractMelCache(manager, *shortChunk);
  EXPECT_EQ(cache->shape(), (std::vector<int>{1, 128, 5}));
  Testing::setMelCache(manager, cache);
  // The short cache is placed at the left: columns 0 to 4 hold it, 5 to 8 stay zero, and the chunk
  // still starts at column 9.
  const auto next = Testing::prependMelCache(manager, *first);
  EXPECT_EQ(((*next)[{0, 7, 4}]), 704.0);
  EXPECT_EQ(((*next)[{0, 7, 5}]), 0.0);
  EXPECT_EQ(((*next)[{0, 7, 9}]), 700.0);

  auto longChunk = dense(128, 130);
  // The surplus is dropped from the end: column 120 holds frame 111, so frames 0 to 111 are kept
  // and 112 to 129 are lost.
  const auto cut = Testing::prependMelCache(manager, *longChunk);
  EXPECT_EQ(((*cut)[{0, 1, 120}]), 211.0) << "cut to 112 chunk frames";
  // The cache comes from the end of the whole chunk, not from the 112 frames that fitted: 130 - 9
  // = 121, so it holds frames 121 to 129, or 221 to 229 in row 1.
  const auto tail = Testing::extractMelCache(manager, *longChunk);
  EXPECT_EQ(tail->shape(), (std::vector<int>{1, 128, 9}));
  EXPECT_EQ(((*tail)[{0, 1, 0}]), 221.0);
  EXPECT_EQ(((*tail)[{0, 1, 8}]), 229.0);

  // Padded and Float16 sources read as their contiguous copies.
  auto padded = numbered(8, 16, {8 * 40, 40, 2});
  // The largest value here is 715. Float16 holds integers exactly up to 2048, so the comparison
  // below needs no tolerance.
  auto half = numbered(8, 16, {128, 16, 1}, MLMultiArrayDataType::float16);
  // The numbers are total frames, bands and cached frames. 3 cached and 16 chunk frames fill all
  // 19, so no padding enters the comparison.
  const auto fromDense = Manager::prependMelCachePure(dense(8, 3), *dense(8, 16), 19, 8, 3);
  EXPECT_EQ(platform::valuesOf(*Manager::prependMelCachePure(numbered(8, 3, {48, 6, 2}), *padded, 19, 8, 3)),
            platform::valuesOf(*fromDense));
  EXPECT_EQ(platform::valuesOf(*Manager::extractMelCachePure(*half, 8, 3)),
            platform::valuesOf(*Manager::extractMelCachePure(*dense(8, 16), 8, 3)));
  // Sources the cache operations refuse.
  EXPECT_THROW(Manager::prependMelCachePure(nullptr, *dense(7, 16), 19, 8, 3), platform::Error);
  // A two-dimensional array is refused even though its 8 by 16 matches; the leading 1 is required.
  EXPECT_THROW(Manager::extractMelCachePure(*MLMultiArray::make({8, 16}, MLMultiArrayDataType::float32), 8, 3),
               platform::Error);
  // The cache has to have the same band count as the request: 4 rows against 8 are refused.
  EXPECT_THROW(Manager::prependMelCachePure(dense(4, 3), *dense(8, 16), 19, 8, 3), platform::Error);
}

TEST(MultilingualBuffersTests, EncoderAndDecoderStepSlices) {
  Manager manager;
  auto contiguous = dense(4, 6);
  // Element (2, 5) lies at offset 2 * 20 + 5 * 3 = 55 here, against 17 in the contiguous array, so
  // a copy that ignored the strides would read wrong values.
  auto padded = numbered(4, 6, {4 * 20, 20, 3});
  auto half = numbered(4, 6, {24, 6, 1}, MLMultiArrayDataType::float16);
  auto buffer = MLMultiArray::make({1, 4, 1}, MLMultiArrayDataType::float32);
  for (const auto& source : {contiguous, padded, half}) {
    // A step is one column across all 4 rows, and 5 is the last valid step of 6.
    Testing::fillEncoderStep(manager, *buffer, *source, 5);
    EXPECT_EQ(platform::valuesOf(*buffer), (std::vector<double>{5, 105, 205, 305}));
    EXPECT_EQ(platform::valuesOf(*Testing::extractEncoderStep(manager, *source, 2)), (std::vector<double>{2, 102, 202, 302}));
  }
  // The projection has its frames in rows and its 640 features in columns, the other way round
  // from the encoder output, so a step is a row here: step 2 ends in 200 + 639 = 839.
  auto projection = numbered(3, 640, {3 * 700, 700, 1});
  auto projectionBuffer = MLMultiArray::make({1, 1, 640}, MLMultiArrayDataType::float32);
  Testing::fillEncoderProjStep(manager, *projectionBuffer, *projection, 2);
  EXPECT_EQ((*projectionBuffer)[639], 839.0);
  EXPECT_EQ(Testing::extractEncoderProjStep(manager, *projection, 1)->shape(), (std::vector<int>{1, 1, 640}));
  EXPECT_EQ((*Testing::extractEncoderProjStep(manager, *projection, 1))[3], 103.0);

  // Two output columns show which one is taken: row 639 gives 63900 from column 0, where column 1
  // would give 63901.
  auto decoderOut = dense(640, 2);
  const auto step = Testing::sliceDecoderOutput(manager, *decoderOut);
  EXPECT_EQ(step->shape(), (std::vector<int>{1, 640, 1}));
  EXPECT_EQ((*step)[639], 63900.0);

  // Refused sources and targets, before anything is read or written.
  const auto refused = [&](const std::function<void()>& body) { return thrownDescription(body) != "no error"; };
  auto small = MLMultiArray::make({1, 3, 1}, MLMultiArrayDataType::float32);
  // The target has to match the source's row count: 3 slots cannot take 4 rows.
  EXPECT_TRUE(refused([&] { Testing::fillEncoderStep(manager, *small, *contiguous, 0); }));
  EXPECT_TRUE(refused([&] { Testing::fillEncoderStep(manager, *buffer, *contiguous, 6); }));
  EXPECT_TRUE(refused([&] { Testing::fillEncoderStep(manager, *buffer, *contiguous, -1); }));
  EXPECT_TRUE(refused([&] {
    Testing::fillEncoderStep(manager, *buffer, *MLMultiArray::make({4, 6}, MLMultiArrayDataType::float32), 0);
  }));
  EXPECT_TRUE(refused([&] {
    Testing::extractEncoderStep(manager, *MLMultiArray::make({1, 4, 6}, MLMultiArrayDataType::int32), 0);
  }));
  // The feature count is fixed at 640, so 600 columns are refused for filling and for extracting
  // alike.
  EXPECT_TRUE(refused([&] { Testing::fillEncoderProjStep(manager, *projectionBuffer, *numbered(3, 600, {1800, 600, 1}), 0); }));
  EXPECT_TRUE(refused([&] { Testing::extractEncoderProjStep(manager, *numbered(3, 600, {1800, 600, 1}), 0); }));
  EXPECT_TRUE(refused([&] { Testing::fillEncoderProjStep(manager, *buffer, *projection, 0); }));
  // With no output frames there is no column 0 to slice.
  EXPECT_TRUE(refused([&] { Testing::sliceDecoderOutput(manager, *MLMultiArray::make({1, 640, 0}, MLMultiArrayDataType::float32)); }));
}

TEST(MultilingualPublicationTests, LexicalContent) {
  // The word-boundary mark U+2581, spaces and punctuation are not content by themselves; letters,
  // ideographs and digits are. With a combining accent attached, the mark does count.
  const std::pair<std::string, bool> cases[] = {
      {"", false}, {"\u2581", false}, {" .,!", false}, {"a", true}, {"\u4eac", true}, {"7", true}, {"\u2581\u0301", true}};
  for (const auto& [text, lexical] : cases) EXPECT_EQ(Manager::containsLexicalContent(text), lexical) << text;
}

TEST(MultilingualPublicationTests, PublicationTokenIds) {
  // Tokens at frames 0, 2, 4 and 6 (0.0, 0.16, 0.32, 0.48 s); a tag (12) in front of the third.
  const std::vector<int> ids{0, 1, 12, 2, 3};
  // One frame is 0.08 s, so frame 2 runs from 0.16 to 0.24 s.
  const auto timing = [](const char* piece, int id, int frame) {
    return TokenTiming{piece, id, frame * 0.08, frame * 0.08 + 0.08, 1.0f};
  };
  const std::vector<TokenTiming> words{timing("\u2581hel", 0, 0), timing("lo", 1, 2), timing("\u2581world", 2, 4),
                                       timing("\u2581new", 3, 6)};
  // Same ids and frames as `words`, but the last two pieces carry no lexical content, so only the
  // text can change the result.
  const std::vector<TokenTiming> marks{timing("\u2581hel", 0, 0), timing("lo", 1, 2), timing("\u2581", 2, 4),
                                       timing(".", 3, 6)};
  // Tags have no timing entry, so `ids` is longer than the timings and the two cannot be matched
  // by index alone.
  const std::set<std::int64_t> tags{12, 13};
  using Span = Manager::OpenSpan;
  struct Case {
    const char* name;
    const std::vector<TokenTiming>* timings;
    std::optional<Span> span;
    std::int64_t nextSpanStart;
    std::vector<int> expected;
  };
  // Without a span, tokens up to and including the next span's start frame are published: a start
  // of 2 keeps frames 0 and 2 and the tag behind them, and drops frame 4. A negative start acts
  // like 0. An open span holds tokens back only while it has no lexical token and has not
  // overflowed.
  const Case cases[] = {
      {"no span, next span at frame 2", &words, std::nullopt, 2, {0, 1, 12}},
      {"no span, next span far ahead", &words, std::nullopt, 100, ids},
      {"no span, next span before the start", &words, std::nullopt, -3, {0}},
      {"lexical token in the span", &words, Span{4, 5, 1, false}, 0, ids},
      {"a lexical token on the window's first frame", &words, Span{5, 5, 3, false}, 0, ids},
      {"span of marks only, cut at its pre-roll", &marks, Span{4, 5, 1, false}, 0, {0, 1, 12}},
      {"overflowed span of marks", &marks, Span{4, 5, 1, true}, 0, ids},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Manager::partialPublicationTokenIds(ids, *c.timings, tags, c.span, c.nextSpanStart), c.expected);
  }
}

TEST(MultilingualPublicationTests, PublicationDeduplicatesWhileTheRescueIsActive) {
  // Text is held back only while the rescue is active, and its settings belong to the process, so
  // the test cannot switch them on. The parser lets 0 and negative thresholds through, hence the
  // test for a value above 0.
  if (!Manager::blankRescueEnabled() || !(Manager::rescueRmsThreshold() > 0)) GTEST_SKIP() << "rescue off in this process";
  platform::testing::TemporaryDirectory directory;
  sonarelle::testing::writeMultilingualDirectory(
      directory.path(), {sonarelle::testing::MultilingualAsset::encoder, sonarelle::testing::MultilingualAsset::decoderJoint});
  Manager manager;
  std::vector<std::string> delivered;
  manager.setPartialCallback([&](const std::string& text) {
    delivered.push_back(text);
    (void)manager.detectedLanguage();  // no lock is held
  });
  Testing::publishWithOwnCallback(manager, false);
  EXPECT_TRUE(delivered.empty()) << "no tokenizer yet";
  manager.loadModels(directory.path());
  const auto timing = [](const char* piece, int id, int frame) {
    return TokenTiming{piece, id, frame * 0.08, frame * 0.08 + 0.08, 1.0f};
  };
  // No span is open and the next one would start at frame 0: what comes later is held back.
  Testing::setDecoded(manager, {0, 1, 2}, {timing("\u2581hel", 0, 0), timing("lo", 1, 1), timing("\u2581world", 2, 2)});
  // "lo" at frame 1 lies past the next span's start, so only "hel" goes out. The second call
  // produces the same text and delivers nothing.
  Testing::publishWithOwnCallback(manager, false);
  Testing::publishWithOwnCallback(manager, false);
  EXPECT_EQ(delivered, std::vector<std::string>{"hel"});
  // Had this call recorded the full text, the last publication below would count as a repeat and
  // never reach the callback.
  Testing::publish(manager, {}, true);
  EXPECT_EQ(Testing::lastDelivered(manager), "hel") << "no callback leaves the record alone";
  // Each of the two conditions is set alone, and each blocks even a final publication.
  Testing::setSuppression(manager, 1, false);
  Testing::publishWithOwnCallback(manager, true);
  Testing::setSuppression(manager, 0, true);
  Testing::publishWithOwnCallback(manager, true);
  EXPECT_EQ(delivered.size(), 1u) << "suppressed, and during a re-decoding";
  Testing::setSuppression(manager, 0, false);
  Testing::publishWithOwnCallback(manager, true);
  EXPECT_EQ(delivered.back(), "hello world") << "the final publication shows everything";
}

}  // namespace
