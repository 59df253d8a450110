/*
 * Pins down the value types of speech recognition: clamping and defaults of the configuration,
 * grouping of token pieces into words, the speed ratio and rescoring of results, JSON coding, and
 * the fixed wording of errors. Most tests run a table of inputs and expected outputs, with a
 * SCOPED_TRACE naming the row that failed. The coding tests go through two small templates that
 * turn a record into text and parse that text back. Whole records are compared with ==, so these
 * tests depend on equality covering the fields involved.
 */
#include "ASR/Parakeet/AsrTypes.h"
#include "ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Foundation/JSONCoding.h"
#include "Foundation/JSONWriter.h"

namespace sonarelle {
namespace {

// A fresh writer for each call keeps the text to this one record. Record needs an encode member
// that can be called on a const object and takes the writer.
template <class Record>
std::string encoded(const Record& record) {
  platform::JSONWriter writer;
  record.encode(writer);
  return writer.text();
}

// Passes through real JSON text, so writer, parser and decode are exercised together. A coding
// error leaves as an exception and fails the calling test.
template <class Record>
Record roundTrip(const Record& record) {
  return Record::decode(platform::JSONObjectDecoder::parse(encoded(record)));
}

// Concurrency below 1 is raised to 1 and a gap below 0.5 to 0.5, so (0, 0.2) is stored as (1,
// 0.5), while (8, 0.75) stays as given. The NaN row makes operand order matter: std::max(0.5, gap)
// yields 0.5 for NaN, but std::max(gap, 0.5) would yield NaN.
TEST(ASRConfigTests, ClampsConcurrencyAndTheSeamGap) {
  struct Case {
    int concurrency;
    double minGap;
    int storedConcurrency;
    double storedMinGap;
  };
  const Case cases[] = {
      {0, 0.2, 1, 0.5}, {-3, std::nan(""), 1, 0.5}, {8, 0.75, 8, 0.75}, {1, 0.5, 1, 0.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.concurrency);
    const ASRConfig config(16000, TdtConfig::default_(), 1024, c.concurrency, true, 480000,
                           std::nullopt, false, true, c.minGap);
    EXPECT_EQ(config.parallelChunkConcurrency(), c.storedConcurrency);
    EXPECT_EQ(config.seamGapRepairMinGapSeconds(), c.storedMinGap);
  }
}

TEST(ASRConfigTests, DefaultsAndTheMelContextOverride) {
  const ASRConfig& config = ASRConfig::default_();
  // Equal addresses show that the default is one shared object, not a new one for each call.
  EXPECT_EQ(&config, &ASRConfig::default_());
  EXPECT_EQ(config.sampleRate(), 16000);
  EXPECT_EQ(config.encoderHiddenSize(), 1024);
  EXPECT_EQ(config.parallelChunkConcurrency(), 4);
  EXPECT_EQ(config.streamingThreshold(), 480000);
  EXPECT_TRUE(config.streamingEnabled());
  EXPECT_FALSE(config.dualDecodeArbitration());
  EXPECT_TRUE(config.seamGapRepair());
  EXPECT_TRUE(config.seamTimingRealignment());
  // The override is an optional, so this asks whether it is empty, not whether it holds false.
  // With it empty, melChunkContext falls back to true.
  EXPECT_FALSE(config.melChunkContextOverride());
  EXPECT_TRUE(config.melChunkContext());
  EXPECT_EQ(config.tdtConfig(), TdtConfig::default_());
  EXPECT_EQ(TdtConfig::default_().blankId, 8192);
  EXPECT_EQ(TdtConfig::default_().durationBins, (std::vector<int>{0, 1, 2, 3, 4}));

  // The false round matters most: an override of false must win over the fallback of true, not be
  // taken for a missing one.
  for (bool override : {false, true}) {
    const ASRConfig overridden(16000, TdtConfig::default_(), 1024, 4, true, 480000, override);
    EXPECT_EQ(overridden.melChunkContext(), override);
  }
}

TEST(ASRConfigTests, WithEncoderHiddenSizeChangesOnlyTheWidth) {
  TdtConfig tdt;
  tdt.blankId = 1024;
  // Values are chosen away from the defaults, such as 22050 for 16000 and 3 for 4. A copy that
  // forgot to pass one of those on would fall back to its default and compare unequal.
  const ASRConfig config(22050, tdt, 1024, 3, false, 100, true, true, false, 0.75, false);
  EXPECT_EQ(config.withEncoderHiddenSize(640),
            ASRConfig(22050, tdt, 640, 3, false, 100, true, true, false, 0.75, false));
}

TEST(BuildWordTimingsTests, GroupsPiecesIntoWords) {
  struct Case {
    const char* name;
    std::vector<TokenTiming> tokens;
    std::vector<WordTiming> words;
  };
  // Id and confidence are the same for each token because the expected words carry just text and
  // times.
  auto t = [](const char* text, double start, double end) { return TokenTiming{text, 1, start, end, 0.9f}; };
  const Case cases[] = {
      {"pieces join until the next marker",
       {t("\u2581Hel", 0.0, 0.2), t("lo", 0.2, 0.4), t("\u2581world", 0.5, 0.8)},
       {{"Hello", 0.0, 0.4}, {"world", 0.5, 0.8}}},
      {"a continuation with no open word starts one", {t("lo", 0.1, 0.2), t("\u2581x", 0.3, 0.4)},
       {{"lo", 0.1, 0.2}, {"x", 0.3, 0.4}}},
      {"special pieces are skipped", {t("\u2581a", 0.0, 0.1), t("<blank>", 0.1, 0.2), t("b", 0.2, 0.3)},
       {{"ab", 0.0, 0.3}}},
      {"pad, unk and empty pieces are skipped",
       {t("\u2581a", 0.0, 0.1), t("<pad>", 0.1, 0.2), t("<unk>", 0.2, 0.3), t("", 0.3, 0.4)},
       {{"a", 0.0, 0.1}}},
      {"a lone marker is overwritten by the next word", {t("\u2581", 0.0, 0.1), t("\u2581b", 0.2, 0.3)},
       {{"b", 0.2, 0.3}}},
      {"a lone marker takes the next continuation", {t("\u2581", 0.0, 0.1), t("c", 0.2, 0.3)},
       {{"c", 0.2, 0.3}}},
      {"a space starts a word too", {t(" one", 0.0, 0.1), t(" two", 0.2, 0.3)},
       {{"one", 0.0, 0.1}, {"two", 0.2, 0.3}}},
      {"ends are trimmed, inner spaces kept, blank words dropped",
       {t("\u2581\u2003a b\t", 0.0, 0.1), t("\u2581\t ", 0.2, 0.3)}, {{"a b", 0.0, 0.1}}},
      {"line breaks are not trimmed", {t("\u2581x\n", 0.0, 0.1)}, {{"x\n", 0.0, 0.1}}},
      {"empty input", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildWordTimings(c.tokens), c.words);
  }
}

// The ratio is duration over processingTime with no check for zero: 2/0 gives infinity, 0/0 gives
// NaN and 10/4 gives 2.5. Code that shows or stores the ratio has to expect the first two.
TEST(ASRResultTests, RtfxDividesInSinglePrecisionWithoutAGuard) {
  ASRResult result;
  result.duration = 2;
  result.processingTime = 0;
  EXPECT_EQ(result.rtfx(), std::numeric_limits<float>::infinity());
  result.duration = 0;
  // NaN is unequal even to itself, so EXPECT_EQ cannot be used here.
  EXPECT_TRUE(std::isnan(result.rtfx()));
  result.duration = 10;
  result.processingTime = 4;
  EXPECT_EQ(result.rtfx(), 2.5f);
}

TEST(ASRResultTests, WithRescoringReplacesTheTextAndVocabularyFieldsOnly) {
  ASRResult result{"helo", 0.8f, 3, 0.5, std::vector<TokenTiming>{{"\u2581helo", 5, 0, 1, 0.8f}},
                   ASRPerformanceMetrics{0.1, 0.2, 0.3, 0.6, 5, 100, std::nullopt},
                   std::vector<std::string>{"old"}, std::nullopt, std::nullopt};
  const RescoringResult replacement{"helo", -3.5f, "hello", -1.25f, true, "closer"};
  // Passing nullopt for the detected terms clears the old list; it does not mean "keep what was
  // there".
  const ASRResult rescored = result.withRescoring("hello", std::nullopt, std::vector<std::string>{"hello"},
                                                  std::vector<RescoringResult>{replacement});
  // Starting from a copy and changing four fields makes the comparison cover what must stay,
  // including the confidence and the token timings that still spell the old word.
  ASRResult expected = result;
  expected.text = "hello";
  expected.ctcDetectedTerms.reset();
  expected.ctcAppliedTerms = std::vector<std::string>{"hello"};
  expected.ctcReplacements = std::vector<RescoringResult>{replacement};
  EXPECT_EQ(rescored, expected);
}

// Rounding is that of the stored binary value. The double nearest 0.0125 lies slightly above it,
// so three decimals give 0.013; 512.25 is an exact tie, which goes to the even digit and gives
// 512.2.
TEST(ASRPerformanceMetricsTests, SummaryFormatsEveryFigure) {
  ASRPerformanceMetrics metrics{0.0125, 1.5, 0.25, 2.0, 45.67f, 512.25f, std::nullopt};
  EXPECT_EQ(metrics.summary(),
            "Performance Metrics:\n- Preprocessor: 0.013s\n- Encoder: 1.500s\n- Decoder: 0.250s\n"
            "- Total: 2.000s\n- RTFx: 45.7x real-time\n- Peak Memory: 512.2 MB\n- GPU Utilization: N/A");
  metrics.gpuUtilization = 12.34f;
  EXPECT_TRUE(metrics.summary().ends_with("\n- GPU Utilization: 12.3%"));
}

// Empty optionals are left out of the text altogether, not written as null, and whole doubles keep
// their ".0".
TEST(RecordCodingTests, RoundTripsWithAndWithoutOptionalKeys) {
  const ASRResult bare{"hi", 0.5f, 1.0, 0.25, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                       std::nullopt};
  EXPECT_EQ(encoded(bare), R"({"text":"hi","confidence":0.5,"duration":1.0,"processingTime":0.25})");
  EXPECT_EQ(roundTrip(bare), bare);

  // Holds an empty list of applied terms beside a filled one, since an empty list must come back
  // as a list and not as an absent value. Floats such as 0.93f have no exact binary form, so their
  // digits must read back to the same float.
  const ASRResult full{"hello world", 0.93f, 2.5, 0.125,
                       std::vector<TokenTiming>{{"\u2581hello", 7, 0.0, 0.4, 0.9f}, {"\u2581world", 8, 0.5, 0.9, 0.1f}},
                       ASRPerformanceMetrics{0.01, 0.1, 0.02, 0.13, 19.2f, 230.5f, 37.5f},
                       std::vector<std::string>{"world"}, std::vector<std::string>{},
                       std::vector<RescoringResult>{{"word", -2.5f, std::nullopt, std::nullopt, false, "no match"},
                                                    {"wrld", -4.0f, "world", -1.0f, true, "closer"}}};
  EXPECT_EQ(roundTrip(full), full);
  EXPECT_EQ(encoded(full.ctcReplacements->front()),
            R"({"originalWord":"word","originalScore":-2.5,"shouldReplace":false,"reason":"no match"})");
  // The float is written with its own short digits, 0.9, not with those of the same value widened
  // to double.
  EXPECT_EQ(encoded(full.tokenTimings->front()),
            R"({"token":"▁hello","tokenId":7,"startTime":0.0,"endTime":0.4,"confidence":0.9})");

  const WordTiming word{"hello", 0.0, 0.4};
  EXPECT_EQ(roundTrip(word), word);
}

TEST(RecordCodingTests, DecodingRequiresKeysAndTypes) {
  struct Case {
    const char* json;
    platform::DecodingError::Kind kind;
  };
  // Each way of being wrong has its own kind: a missing key, a value of another type, and null
  // where a value is required. A fraction for an integer, 1.5 for tokenId, counts as corrupted
  // data, not as a type mismatch. Errors inside nested records and lists surface with their own
  // kind.
  const Case cases[] = {
      {R"({"text":"a","confidence":1,"duration":1})", platform::DecodingError::Kind::keyNotFound},
      {R"({"text":"a","confidence":"high","duration":1,"processingTime":1})",
       platform::DecodingError::Kind::typeMismatch},
      {R"({"text":null,"confidence":1,"duration":1,"processingTime":1})",
       platform::DecodingError::Kind::valueNotFound},
      {R"({"text":"a","confidence":1,"duration":1,"processingTime":1,"tokenTimings":[{"token":"x"}]})",
       platform::DecodingError::Kind::keyNotFound},
      {R"({"text":"a","confidence":1,"duration":1,"processingTime":1,"ctcAppliedTerms":[1]})",
       platform::DecodingError::Kind::typeMismatch},
      {R"({"text":"a","confidence":1,"duration":1,"processingTime":1,"tokenTimings":[{"token":"x",)"
       R"("tokenId":1.5,"startTime":0,"endTime":1,"confidence":1}]})",
       platform::DecodingError::Kind::dataCorrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      ASRResult::decode(platform::JSONObjectDecoder::parse(c.json));
      // Reached only when decoding did not throw, which would otherwise let the row pass
      // unnoticed.
      ADD_FAILURE() << "decoded";
    } catch (const platform::DecodingError& error) {
      EXPECT_EQ(error.kind(), c.kind);
    }
  }
  // Missing and null optional keys are both absent.
  const ASRResult result = ASRResult::decode(platform::JSONObjectDecoder::parse(
      R"({"text":"a","confidence":1,"duration":1,"processingTime":1,"performanceMetrics":null})"));
  EXPECT_FALSE(result.performanceMetrics);
}

// JSON has no way to write infinity, so encoding throws. This can arise from a zero processing
// time, for which the ratio is infinite.
TEST(RecordCodingTests, NumbersThatJSONCannotHoldAreNotWritten) {
  const ASRPerformanceMetrics metrics{0, 0, 0, 0, std::numeric_limits<float>::infinity(), 1, std::nullopt};
  EXPECT_THROW(encoded(metrics), platform::EncodingError);
}

TEST(ASRErrorTests, DescriptionsAreFixed) {
  const auto underlying = std::make_shared<platform::Error>("d", 1, "disk full");
  // Messages that carry a detail come from factory functions, the rest from a bare Kind. An
  // unsupported platform shows its detail with no prefix, and a wrapped error adds its description
  // after a colon. The file path is shown as plain text, with its space not percent-encoded.
  const std::pair<ASRError, std::string> cases[] = {
      {ASRError::processingFailed("no audio"), "ASR processing failed: no audio"},
      {ASRError::unsupportedPlatform("needs a newer system"), "needs a newer system"},
      {ASRError::streamingConversionFailed(underlying), "Streaming audio conversion failed: disk full"},
      {ASRError::fileAccessFailed(platform::URL::fileURL("/tmp/a b.wav"), underlying),
       "Failed to access audio file at /tmp/a b.wav: disk full"},
      {ASRError::encoderInstantiationFailed("busy"), "Encoder ANE program failed to instantiate: busy"},
      {ASRError(ASRError::Kind::notInitialized), "AsrManager not initialized. Call initialize() first."},
      {ASRError(ASRError::Kind::invalidAudioData),
       "Invalid audio data provided. Must be at least 300ms of 16kHz audio."},
      {ASRError(ASRError::Kind::modelLoadFailed), "Failed to load Parakeet CoreML models."},
      {ASRError(ASRError::Kind::modelCompilationFailed),
       "CoreML model compilation failed after recovery attempts."},
  };
  for (const auto& [error, description] : cases) {
    EXPECT_EQ(error.errorDescription(), description);
  }
}

TEST(AsrModelsErrorTests, DescriptionsAreFixed) {
  const std::pair<AsrModelsError, std::string> cases[] = {
      {AsrModelsError::modelNotFound("Decoder.mlmodelc", platform::URL::fileURL("/m/Decoder.mlmodelc", true)),
       "ASR model 'Decoder.mlmodelc' not found at: /m/Decoder.mlmodelc"},
      {AsrModelsError::downloadFailed("offline"), "Failed to download ASR models: offline"},
      {AsrModelsError::loadingFailed("bad vocab"), "Failed to load ASR models: bad vocab"},
      {AsrModelsError::modelCompilationFailed("broken"),
       "Failed to compile ASR models: broken. Try deleting the models and re-downloading."},
  };
  for (const auto& [error, description] : cases) {
    EXPECT_EQ(error.errorDescription(), description);
    // The clone must keep the detail as well as the kind, because the description is built from
    // both.
    EXPECT_EQ(error.clone()->errorDescription(), description);
  }
}

}  // namespace
}  // namespace sonarelle
