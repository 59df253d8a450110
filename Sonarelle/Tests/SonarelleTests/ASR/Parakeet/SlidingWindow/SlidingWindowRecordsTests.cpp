// The sliding-window configuration and its messages, the errors, the token cursor's lineage
// checks and the token subscription rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.h"
#include "ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.h"
#include "ASR/Parakeet/SlidingWindow/SlidingWindowTokenRevision.h"
#include "ASR/Parakeet/SlidingWindow/SlidingWindowTokenStream.h"
#include "ASR/Parakeet/SlidingWindow/SlidingWindowTokenStreamError.h"
#include "ASR/Parakeet/SlidingWindow/SlidingWindowTranscriptionUpdate.h"
#include "ThrownError.h"

namespace {

using sonarelle::SampleRange;
using sonarelle::SlidingWindowAsrConfig;
using sonarelle::SlidingWindowAsrError;
using sonarelle::SlidingWindowTokenCursor;
using sonarelle::SlidingWindowTokenStream;
using sonarelle::SlidingWindowTokenStreamError;
using sonarelle::TokenTiming;
using sonarelle::testing::thrownDescription;
using StreamKind = SlidingWindowTokenStreamError::Kind;

// Both presets fill the model's input exactly: 15 s at 16 kHz is 240000 samples, of which the 11 s
// chunk takes 176000 and the contexts the remaining 64000. The limit is inclusive, so lengthening
// any of the three parts makes validate() throw.
TEST(SlidingWindowAsrConfigTests, PresetsFitTheModelAndOversizedWindowsAreNamed) {
  for (const SlidingWindowAsrConfig* config :
       {&SlidingWindowAsrConfig::default_(), &SlidingWindowAsrConfig::streaming()}) {
    EXPECT_EQ(config->windowSamples(), 240000);
    EXPECT_NO_THROW(config->validate());
    EXPECT_EQ(config->chunkSeconds, 11.0);
  }
  EXPECT_EQ(SlidingWindowAsrConfig::default_().confirmationThreshold, 0.85);
  EXPECT_EQ(SlidingWindowAsrConfig::streaming().confirmationThreshold, 0.8);
  EXPECT_EQ(SlidingWindowAsrConfig::streaming().hypothesisChunkSeconds, 1.0);

  // The arguments run chunk, hypothesis chunk, left context, right context, minimum context and
  // threshold. Here 11.5 + 2 + 2 = 15.5 s, or 248000 samples, 8000 over the limit; the hypothesis
  // chunk does not count towards the window.
  const SlidingWindowAsrConfig oversized(11.5, 1.0, 2.0, 2.0, 10.0, 0.8);
  EXPECT_EQ(oversized.windowSamples(), 248000);
  EXPECT_EQ(thrownDescription([&] { oversized.validate(); }),
            "Invalid configuration: leftContextSeconds + chunkSeconds + rightContextSeconds = "
            "15.5s (248000 samples) exceeds the model's maximum input of 15.0s (240000 samples at "
            "16 kHz)");
  // Each duration is cut to whole samples before the sum. 14.9999 s is 239998.4 samples and gives
  // 239998, and 0.00005 s is 0.8 and gives 0. Adding the seconds first, or rounding each part,
  // would give 239999.
  const SlidingWindowAsrConfig truncated(14.9999, 1.0, 0.00005, 0.0, 10.0, 0.8);
  EXPECT_EQ(truncated.windowSamples(), 239998);
  EXPECT_NO_THROW(truncated.validate());
  // Durations beyond any sample count saturate instead of overflowing.
  const SlidingWindowAsrConfig endless(std::numeric_limits<double>::infinity(), 1, 2, 2, 10, 0.8);
  EXPECT_THROW(endless.validate(), SlidingWindowAsrError);
  // Converting NaN to an integer is undefined in C++, so samples() has to catch it first; it
  // counts as no samples.
  EXPECT_EQ(SlidingWindowAsrConfig::samples(std::nan("")), 0);
}

// custom() takes the chunk length and the confirmation threshold and derives the hypothesis chunk
// as half the chunk, at most 1 s: 1.5 gives 0.75, while 4.0 would give 2.0 and is held at 1.0. A
// NaN argument to the two-argument constructor also ends at 1.0 and does not spread.
TEST(SlidingWindowAsrConfigTests, CustomAsrConfigAndApplying) {
  const SlidingWindowAsrConfig small = SlidingWindowAsrConfig::custom(1.5, 0.9);
  EXPECT_EQ(small.hypothesisChunkSeconds, 0.75);
  EXPECT_EQ(small.leftContextSeconds, 2.0);
  EXPECT_EQ(small.minContextForConfirmation, 10.0);
  EXPECT_EQ(small.confirmationThreshold, 0.9);
  EXPECT_EQ(SlidingWindowAsrConfig::custom(4.0, 0.9).hypothesisChunkSeconds, 1.0);
  EXPECT_EQ(SlidingWindowAsrConfig(0.9, std::nan("")).hypothesisChunkSeconds, 1.0);

  // These are the values the recogniser settings get when only the defaults feed them. A changed
  // default in ASRConfig or TdtConfig shows up here even if the sliding-window code is untouched.
  const sonarelle::ASRConfig derived = SlidingWindowAsrConfig::default_().asrConfig();
  EXPECT_EQ(derived.sampleRate(), 16000);
  EXPECT_EQ(derived.tdtConfig(), sonarelle::TdtConfig::default_());
  EXPECT_EQ(derived.tdtConfig().blankId, 8192);
  EXPECT_EQ(derived.encoderHiddenSize(), 1024);
  EXPECT_EQ(derived.parallelChunkConcurrency(), 4);
  EXPECT_TRUE(derived.streamingEnabled());
  EXPECT_EQ(derived.streamingThreshold(), 480000);
  EXPECT_FALSE(derived.melChunkContextOverride().has_value());
  EXPECT_FALSE(derived.dualDecodeArbitration());
  EXPECT_TRUE(derived.seamGapRepair());
  EXPECT_EQ(derived.seamGapRepairMinGapSeconds(), 0.5);
  EXPECT_TRUE(derived.seamTimingRealignment());

  // Both fields are set so that the result differs from the default, whose blank id is 8192; the
  // equality below then fails if applying() ignores its argument.
  sonarelle::TdtConfig tdt;
  tdt.blankId = 1024;
  tdt.maxSymbolsPerStep = 3;
  const SlidingWindowAsrConfig withTdt = SlidingWindowAsrConfig::default_().applying(tdt);
  EXPECT_EQ(withTdt.asrConfig().tdtConfig(), tdt);
  EXPECT_EQ(withTdt.asrConfig().streamingThreshold(), 480000);

  const SlidingWindowAsrConfig english =
      SlidingWindowAsrConfig::default_().applying(sonarelle::Language::english);
  EXPECT_EQ(english.language, sonarelle::Language::english);
  // An empty optional is a value to apply, not a request to leave things alone: it clears the
  // language. Applying TDT settings, by contrast, carries the language over. The source is const,
  // so both calls must return a new configuration.
  EXPECT_EQ(english.applying(std::optional<sonarelle::Language>()).language, std::nullopt);
  EXPECT_EQ(english.applying(tdt).language, sonarelle::Language::english);
}

TEST(SlidingWindowAsrErrorTests, Descriptions) {
  const auto inner = std::make_shared<platform::Error>("Test", 1, "inner failure");
  const struct {
    SlidingWindowAsrError error;
    const char* description;
  } cases[] = {
      {SlidingWindowAsrError::streamAlreadyExists(sonarelle::AudioSource::system),
       "A stream already exists for source: system"},
      {SlidingWindowAsrError::streamAlreadyExists(sonarelle::AudioSource::microphone),
       "A stream already exists for source: microphone"},
      {SlidingWindowAsrError::audioBufferProcessingFailed(inner),
       "Audio buffer processing failed: inner failure"},
      {SlidingWindowAsrError::audioConversionFailed(inner), "Audio conversion failed: inner failure"},
      {SlidingWindowAsrError::modelProcessingFailed(inner), "Model processing failed: inner failure"},
      {SlidingWindowAsrError::invalidConfiguration("x"), "Invalid configuration: x"},
      {SlidingWindowAsrError::modelsNotLoaded(), "ASR models have not been loaded"},
      {SlidingWindowAsrError::bufferOverflow(), "Audio buffer overflow occurred"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.errorDescription(), c.description);
  // Comparing shared pointers compares addresses, so the error has to hand back the very cause it
  // was given, not a copy with the same text.
  EXPECT_EQ(SlidingWindowAsrError::modelProcessingFailed(inner).underlyingError(), inner);

  // tokens() reads its texts from the timings and takes no notice of tokenIds: three ids without
  // timings give nothing, and two timings give two texts although three ids are set.
  sonarelle::SlidingWindowTranscriptionUpdate update;
  update.tokenIds = {1, 2, 3};
  EXPECT_TRUE(update.tokens().empty());
  update.tokenTimings = {TokenTiming{" a", 1, 0, 0.1, 0.9f}, TokenTiming{"b", 2, 0.1, 0.2, 0.9f}};
  EXPECT_EQ(update.tokens(), (std::vector<std::string>{" a", "b"}));
}

// A negative end asks for the default of start + 0.08. NaN is not below zero, so a NaN end passes
// through unchanged, which the table of refused revisions depends on.
TokenTiming token(double start, double end = -1, float confidence = 0.9f) {
  return TokenTiming{"t", 1, start, end < 0 ? start + 0.08 : end, confidence};
}

// Returns the kind of the token stream error that body throws; any other exception escapes to the
// test. When nothing is thrown the failure is already recorded, and the returned kind only
// satisfies the signature.
StreamKind kindOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const SlidingWindowTokenStreamError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "no token stream error";
  return StreamKind::multipleSubscribers;
}

TEST(SlidingWindowTokenCursorTests, EachLineageCheckRefusesOnceAndLeavesTheCursor) {
  // A cursor that holds 5 tokens, 2 of them stable, after window 0..<1000 centre 100..<800.
  const auto started = [] {
    SlidingWindowTokenCursor cursor;
    // The arguments after the tokens are the previous, retained and stable counts, then the window
    // and its centre. Starting from nothing, 0 retained plus 5 new tokens gives a count of 5, at
    // ordinal 1.
    cursor.advance({token(0), token(0.1), token(0.2), token(0.3), token(0.4)}, 0, 0, 2,
                   SampleRange{0, 1000}, SampleRange{100, 800});
    return cursor;
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const double nan = std::nan("");
  // Rows start from a revision that changes nothing (5 previous, 5 retained, 2 stable, the same
  // ranges) and alter what their rule concerns. Every refusal has the same kind, so the rule text
  // in the trace is what identifies a failing row.
  const struct {
    const char* rule;
    std::function<void(SlidingWindowTokenCursor&)> change;  // applied before the check
    std::vector<TokenTiming> tokens;
    std::int64_t previous, retained, stable;
    SampleRange window, center;
  } cases[] = {
      {"terminal", [](SlidingWindowTokenCursor& c) { c.isTerminal = true; }, {}, 5, 5, 2, {0, 1000}, {100, 800}},
      {"count overflows", nullptr, {token(1)}, 5, kMax, 2, {0, 1000}, {100, 800}},
      {"ordinal overflows", [](SlidingWindowTokenCursor& c) { c.ordinal = kMax; }, {}, 5, 5, 2, {0, 1000}, {100, 800}},
      {"previous is not the count", nullptr, {}, 4, 4, 2, {0, 1000}, {100, 800}},
      {"retained below stable", nullptr, {token(1)}, 5, 1, 1, {0, 1000}, {100, 800}},
      {"retained above previous", nullptr, {}, 5, 6, 2, {0, 1000}, {100, 800}},
      {"stable falls", nullptr, {}, 5, 5, 1, {0, 1000}, {100, 800}},
      {"stable beyond the tokens", nullptr, {}, 5, 5, 6, {0, 1000}, {100, 800}},
      {"window below zero", nullptr, {}, 5, 5, 2, {-1, 1000}, {100, 800}},
      {"centre before the window", nullptr, {}, 5, 5, 2, {200, 1000}, {150, 800}},
      {"centre moves back", nullptr, {}, 5, 5, 2, {0, 1000}, {90, 800}},
      {"centre end moves back", nullptr, {}, 5, 5, 2, {0, 1000}, {100, 700}},
      {"negative start", nullptr, {token(-0.1, 0.1)}, 5, 5, 2, {0, 1000}, {100, 800}},
      {"start after end", nullptr, {token(0.5, 0.4)}, 5, 5, 2, {0, 1000}, {100, 800}},
      {"end not finite", nullptr, {token(0.5, nan)}, 5, 5, 2, {0, 1000}, {100, 800}},
      {"confidence 1.5", nullptr, {token(0.5, 0.6, 1.5f)}, 5, 5, 2, {0, 1000}, {100, 800}},
      {"confidence not finite", nullptr, {token(0.5, 0.6, static_cast<float>(nan))}, 5, 5, 2, {0, 1000}, {100, 800}},
      {"starts fall", nullptr, {token(0.5), token(0.4)}, 5, 5, 2, {0, 1000}, {100, 800}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    SlidingWindowTokenCursor cursor = started();
    // Rows without a change hold an empty std::function, and calling one would throw
    // std::bad_function_call.
    if (c.change) c.change(cursor);
    // Copied after the change, so that a row which sets the ordinal to its maximum is compared
    // with that value and not with the starting one.
    const SlidingWindowTokenCursor before = cursor;
    EXPECT_EQ(kindOf([&] { cursor.advance(c.tokens, c.previous, c.retained, c.stable, c.window, c.center); }),
              StreamKind::invalidLineage);
    // A refused revision must leave no partial update: had the count or centre moved before a
    // later check threw, the next valid revision would be measured against a state no subscriber
    // was given.
    EXPECT_EQ(cursor.ordinal, before.ordinal);
    EXPECT_EQ(cursor.count, before.count);
    EXPECT_EQ(cursor.stable, before.stable);
    EXPECT_EQ(cursor.center, before.center);
  }

  // The same cursor accepts a revision that keeps every rule.
  SlidingWindowTokenCursor cursor = started();
  // Keeps 3 of the 5 tokens and adds 2, so the count is 5 again. It also sits on several limits:
  // stable equals retained, the two starts are equal, the centre begins where the last one ended,
  // and it reaches the window's end.
  const auto revision = cursor.advance({token(0.5), token(0.5)}, 5, 3, 3, {200, 1200}, {800, 1200});
  EXPECT_EQ(revision.ordinal, 2);
  EXPECT_EQ(revision.previousTokenCount, 5);
  EXPECT_EQ(revision.retainedTokenCount, 3);
  EXPECT_EQ(cursor.count, 5);
  EXPECT_EQ(revision.jobID, cursor.jobID);
}

TEST(SlidingWindowTokenCursorTests, TheTerminalRevisionRepeatsTheLastRangesOnce) {
  // Finishing with nothing published still yields one terminal revision, with zero counts and
  // empty ranges, so a subscriber sees an explicit end. The cursor is then closed and a second
  // finish() is refused.
  SlidingWindowTokenCursor fresh;
  const auto empty = fresh.finish();
  EXPECT_EQ(empty.revision.ordinal, 1);
  EXPECT_EQ(empty.revision.previousTokenCount, 0);
  EXPECT_EQ(empty.revision.stableTokenCount, 0);
  EXPECT_EQ(empty.revision.window, (SampleRange{0, 0}));
  EXPECT_TRUE(empty.revision.isTerminal);
  EXPECT_TRUE(empty.tokens.empty());
  EXPECT_FALSE(empty.isConfirmed);
  EXPECT_EQ(kindOf([&] { fresh.finish(); }), StreamKind::invalidLineage);

  SlidingWindowTokenCursor cursor;
  // Only 1 of the 2 tokens is stable here. finish() retains both, adds none and raises the stable
  // count to 2, since nothing can revise them any more.
  cursor.advance({token(0), token(1)}, 0, 0, 1, {0, 2000}, {0, 1500});
  const auto terminal = cursor.finish();
  EXPECT_EQ(terminal.revision.ordinal, 2);
  EXPECT_EQ(terminal.revision.previousTokenCount, 2);
  EXPECT_EQ(terminal.revision.retainedTokenCount, 2);
  EXPECT_EQ(terminal.revision.stableTokenCount, 2);
  EXPECT_EQ(terminal.revision.window, (SampleRange{0, 2000}));
  EXPECT_EQ(terminal.revision.center, (SampleRange{0, 1500}));
  EXPECT_EQ(cursor.stable, 2);

  // finish() checks the stored ranges too: a centre ending at 150 lies outside a window ending at
  // 100. The refusal comes before the cursor is marked terminal.
  SlidingWindowTokenCursor outside;
  outside.window = {0, 100};
  outside.center = {50, 150};
  EXPECT_EQ(kindOf([&] { outside.finish(); }), StreamKind::invalidLineage);
  EXPECT_FALSE(outside.isTerminal);
}

// Reads a stream to its end, discarding the updates, and returns the kind it failed with, or
// nullopt for a normal end. The stream must already be ended or refused when this is called on the
// test's only thread.
std::optional<StreamKind> endingOf(SlidingWindowTokenStream::Stream& stream) {
  try {
    while (stream.next()) {
    }
  } catch (const SlidingWindowTokenStreamError& error) {
    return error.kind();
  }
  return std::nullopt;
}

TEST(SlidingWindowTokenStreamTests, OneSubscriberBeforeAnyAudio) {
  std::vector<platform::UUID> terminated;
  const auto onTermination = [&](const platform::UUID& id) { terminated.push_back(id); };
  {
    // A separate object in its own scope, so this refusal cannot use up the one subscription
    // tested below. subscribe() does not throw; the refusal arrives as an error when the returned
    // stream is read.
    SlidingWindowTokenStream tokens;
    auto late = tokens.subscribe(true, onTermination);
    EXPECT_EQ(endingOf(late), StreamKind::unavailableJob);
  }
  SlidingWindowTokenStream tokens;
  auto first = tokens.subscribe(false, onTermination);
  EXPECT_TRUE(tokens.hasContinuation());
  auto second = tokens.subscribe(false, onTermination);
  EXPECT_EQ(endingOf(second), StreamKind::multipleSubscribers);

  // Published before anything reads, so the stream has to hold the update until next() asks for
  // it. The last argument becomes the update's isConfirmed.
  tokens.publish({token(0), token(0.1), token(0.2)}, 0, 0, 1, {0, 100}, {0, 80}, true);
  const auto update = first.next();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->revision.ordinal, 1);
  EXPECT_TRUE(update->isConfirmed);
  EXPECT_EQ(tokens.publishedStableCount(), 1);

  // A revision the cursor refuses is not yielded; the stream goes on until failed.
  EXPECT_THROW(tokens.publish({}, 2, 2, 1, {0, 100}, {0, 80}, false), SlidingWindowTokenStreamError);
  // The refused revision claimed 2 previous tokens where the cursor held 3. That exception reached
  // only the publisher; the subscriber learns of it through fail(), which ends its stream with the
  // given error.
  tokens.fail(std::make_exception_ptr(SlidingWindowTokenStreamError(StreamKind::invalidLineage)));
  EXPECT_EQ(endingOf(first), StreamKind::invalidLineage);
  // Three streams have now ended in an error but one id was recorded: refused subscriptions do not
  // run the termination handler.
  ASSERT_EQ(terminated.size(), 1u);
  tokens.clearSubscriber(terminated[0]);
  // Clearing the subscriber does not free the place. One object accepts one subscription in its
  // lifetime, because a later reader would have missed the revisions already published.
  auto after = tokens.subscribe(false, onTermination);
  EXPECT_EQ(endingOf(after), StreamKind::multipleSubscribers);
  // Without a stream only the stable count moves.
  tokens.publish({}, 99, 99, 7, {0, 1}, {0, 1}, false);
  // The counts of 99 match nothing published, yet the call succeeds: with no subscriber the
  // lineage is not checked.
  EXPECT_EQ(tokens.publishedStableCount(), 7);
}

}  // namespace
