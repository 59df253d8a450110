// The sliding-window recogniser over a scripted window decoder: window planning and flushing,
// buffer sizes and formats, confirmation, failures and recovery, the token revision stream, the
// text-update streams, vocabulary rescoring, and stopping at every point.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"
#include "ASR/Parakeet/SlidingWindow/SlidingWindowTokenStreamError.h"
#include "Logging/LogCapture.h"
#include "SlidingWindowTestSupport.h"
#include "ThrownError.h"

namespace {

using sonarelle::SlidingWindowAsrConfig;
using sonarelle::SlidingWindowAsrError;
using sonarelle::SlidingWindowAsrManager;
using sonarelle::SlidingWindowTokenStreamError;
using sonarelle::SlidingWindowTokenUpdate;
using sonarelle::SlidingWindowTranscriptionUpdate;
using namespace sonarelle::testing;
using StreamKind = SlidingWindowTokenStreamError::Kind;

// Drives the sliding-window recogniser through its public calls while a scripted decoder stands in
// for the model, so each expected text, window and revision follows from numbers in the test. A
// test scripts tokens by the window's starting frame (1280 samples), subscribes to updates,
// starts, streams 16 kHz audio and calls finish(). With the default configuration the first window
// runs at 13 s and later ones every 11 s, and the flush decodes the rest. Subscriptions to the
// token stream have to precede the first audio. The decoder records the windows it was given,
// which the tests then compare with the text and the updates.
constexpr std::size_t kSecond = 16000;

// Pairs a manager with the decoder it calls. Both sides share the decoder, so a test can script it
// before streaming and read its recorded windows afterwards. Being declared first, it is also
// constructed first and destroyed last.
struct Rig {
  explicit Rig(const SlidingWindowAsrConfig& config = SlidingWindowAsrConfig::default_())
      : decoding(std::make_shared<ScriptedWindowDecoding>()),
        manager(SlidingWindowAsrManager::make(config)) {
    manager->loadDecoding(decoding);
  }
  std::shared_ptr<ScriptedWindowDecoding> decoding;
  std::shared_ptr<SlidingWindowAsrManager> manager;
};

// A sample range with its end exclusive: the first window of a long stream is 0 to 208000, which
// is 13 s at 16 kHz.
struct WindowSpan {
  std::int64_t start;
  std::int64_t end;
  bool isLast;
  friend bool operator==(const WindowSpan&, const WindowSpan&) = default;
};

// The windows of index audio (indexAudio), whose first sample says where each starts.
std::vector<WindowSpan> spansOf(const std::vector<RecordedWindow>& windows) {
  std::vector<WindowSpan> spans;
  for (const RecordedWindow& window : windows) {
    // Sample values are stream indices here. A float holds whole numbers exactly up to 16,777,216,
    // far above the 640,000 of the longest case, so the conversion back loses nothing.
    const auto start = static_cast<std::int64_t>(window.samples.front());
    // The division rounds down: a window starting at sample 112000 lies at frame 87.5 and is
    // reported as 87. The script calls in later tests use these rounded frames as keys.
    EXPECT_EQ(window.globalFrameOffset, start / 1280);
    spans.push_back({start, start + static_cast<std::int64_t>(window.samples.size()), window.isLastChunk});
  }
  return spans;
}

// Reads the stream until it ends and tells three endings apart. An error of the stream gives its
// kind, while a normal end and a cancellation both give nullopt, so a caller who must separate
// those two passes `cancelled`. Updates read before an error or a cancellation stay in `updates`.
std::optional<StreamKind> tokenStreamEnding(SlidingWindowAsrManager::TokenStream& stream,
                                            std::vector<SlidingWindowTokenUpdate>* updates = nullptr,
                                            bool* cancelled = nullptr) {
  try {
    // This loop returns only once the stream has ended, so the tests finish, cancel, drop or
    // otherwise end it before calling here.
    while (auto update = stream.next()) {
      if (updates) updates->push_back(std::move(*update));
    }
  } catch (const SlidingWindowTokenStreamError& error) {
    return error.kind();
  } catch (const platform::CancellationError&) {
    if (cancelled) *cancelled = true;
  }
  return std::nullopt;
}

// Keeps only the recogniser's own log category, so lines logged by other components during the
// capture cannot affect the checks.
std::vector<std::string> messagesOf(const platform::LogCapture& capture) {
  std::vector<std::string> messages;
  for (const auto& record : capture.records()) {
    if (record.category == "SlidingWindowASR") messages.push_back(record.message);
  }
  return messages;
}

// The whole message has to match, so the counts and the nested error text inside it are checked
// too.
bool contains(const std::vector<std::string>& messages, const std::string& message) {
  return std::find(messages.begin(), messages.end(), message) != messages.end();
}

TEST(SlidingWindowAsrManagerTests, WindowsCoverTheStreamAndTheFlushReachesBack) {
  const struct {
    std::size_t seconds;
    // With 2 s of context on each side of an 11 s chunk, the second window of the 40 s case covers
    // 9 s to 24 s, or 144000 to 384000. The flush window instead ends at the last sample and
    // reaches back 13 s: 640000 - 208000 = 432000. A 10 s stream is shorter than that, so its
    // flush starts at 0.
    std::vector<WindowSpan> windows;
  } cases[] = {
      {20, {{0, 208000, false}, {112000, 320000, true}}},
      {40, {{0, 208000, false}, {144000, 384000, false}, {320000, 560000, false}, {432000, 640000, true}}},
      {10, {{0, 160000, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    Rig rig;
    rig.manager->startStreaming();
    const std::vector<float> audio = indexAudio(c.seconds * kSecond);
    streamInBuffers(*rig.manager, audio, 16000);
    // Nothing is scripted, so the windows decode to no tokens and the transcript is empty. Only
    // the planning is under test.
    EXPECT_EQ(rig.manager->finish(), "");
    const auto windows = rig.decoding->windows();
    EXPECT_EQ(spansOf(windows), c.windows);
    for (const RecordedWindow& window : windows) {
      // The last index must equal the first plus the length less one, which shows that no samples
      // were dropped or repeated between the window's ends.
      EXPECT_EQ(window.samples.back(), window.samples.front() + static_cast<float>(window.samples.size() - 1));
      EXPECT_EQ(window.language, std::nullopt);
    }
  }
}

TEST(SlidingWindowAsrManagerTests, AnyBufferSizeGivesTheSameWindowsAndText) {
  const std::vector<float> audio = indexAudio(40 * kSecond);
  std::vector<RecordedWindow> reference;
  std::string referenceText;
  // The whole audio in one buffer comes first and sets the reference. Sizes 7, 1009 and 7919 do
  // not divide the 208000 samples of the first window, so its edge falls inside a buffer.
  for (const std::size_t size : {audio.size(), std::size_t{1}, std::size_t{7}, std::size_t{1009}, std::size_t{7919}}) {
    SCOPED_TRACE(size);
    Rig rig;
    // The keys 0, 112 and 250 are the starting frames of the three streaming windows. The flush
    // window at frame 337 has no script and adds no words.
    rig.decoding->script(0, {{kWThe, kWCat}, {3, 40}});
    rig.decoding->script(112, {{kWSat, kWOn}, {60, 90}});
    rig.decoding->script(250, {{kWMat}, {30}});
    rig.manager->startStreaming();
    streamInBuffers(*rig.manager, audio, size);
    const std::string text = rig.manager->finish();
    const auto windows = rig.decoding->windows();
    // Only the first pass finds the reference empty. It checks the text against a literal, and the
    // later passes compare with what it stored.
    if (reference.empty()) {
      reference = windows;
      referenceText = text;
      EXPECT_EQ(text, "the cat sat on mat");
      continue;
    }
    // An assertion that stops the test, because the loop below indexes both lists by the same
    // position.
    ASSERT_EQ(windows.size(), reference.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
      EXPECT_EQ(windows[i].samples, reference[i].samples) << i;
      EXPECT_EQ(windows[i].isLastChunk, reference[i].isLastChunk);
    }
    EXPECT_EQ(text, referenceText);
  }
}

TEST(SlidingWindowAsrManagerTests, BuffersOfOtherFormatsArriveConverted) {
  Rig rig;
  rig.manager->startStreaming();
  // 20 s at 48 kHz in two channels, 0.1 s a buffer.
  const std::vector<float> level(4800, 0.25f);
  // 200 buffers of 4800 frames make 960,000 frames at 48 kHz, which is 20 s and about 320,000
  // samples once converted to 16 kHz.
  for (int i = 0; i < 200; ++i) rig.manager->streamAudio(bufferOf(level.data(), level.size(), 48000, 2));
  rig.manager->finish();
  const auto windows = rig.decoding->windows();
  ASSERT_EQ(windows.size(), 2u);
  // The first window is cut by count of converted samples, so its size is exact even though the
  // total length after resampling is only approximate.
  EXPECT_EQ(windows[0].samples.size(), 208000u);
  EXPECT_FALSE(windows[0].isLastChunk);
  // The flush window ends at the converted stream's end, about 320,000 samples.
  EXPECT_NEAR(static_cast<double>(windows[1].samples.size()) + 87.5 * 1280, 320000, 1300);
  // Both channels carry the same level, so mixing them down must keep 0.25. The sample is taken
  // from the middle of the window, away from any settling of the converter at the start.
  EXPECT_NEAR(windows[0].samples[100000], 0.25f, 0.01f);
}

TEST(SlidingWindowAsrManagerTests, TextIsConfirmedOnlyWithEnoughAudioAndConfidence) {
  {
    // 5 s: one flush window, volatile whatever its confidence.
    Rig rig;
    // The fields are the tokens, their frames and their confidences. Confidence is set to the
    // maximum so that only the shortage of audio can keep the text volatile.
    rig.decoding->script(0, {{kWThe, kWCat, kWSat}, {}, {1.0f, 1.0f, 1.0f}});
    auto updates = rig.manager->transcriptionUpdates();
    rig.manager->startStreaming();
    streamInBuffers(*rig.manager, std::vector<float>(5 * kSecond, 0.1f), 8000);
    EXPECT_EQ(rig.manager->finish(), "the cat sat");
    EXPECT_EQ(rig.manager->volatileTranscript(), "the cat sat");
    EXPECT_EQ(rig.manager->confirmedTranscript(), "");
    // finish() leaves the update stream open for its reader. cancel() ends it, so that drain can
    // return.
    rig.manager->cancel();
    const auto received = drain(updates);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_FALSE(received[0].isConfirmed);
    EXPECT_EQ(received[0].text, "the cat sat");
    EXPECT_EQ(received[0].tokenIds, (std::vector<int>{kWThe, kWCat, kWSat}));
    EXPECT_FLOAT_EQ(received[0].confidence, 1.0f);
    EXPECT_EQ(received[0].tokens(), (std::vector<std::string>{" the", " cat", " sat"}));
  }
  for (const float confidence : {0.95f, 0.5f}) {
    // While streaming, the first window runs at 13 s, past the 10 s of context.
    Rig rig;
    // The outer tokens carry the confidence under test and the unknown one 0.9. The mean is about
    // 0.93 in the first pass and 0.63 in the second, one on each side of the 0.85 threshold.
    rig.decoding->script(0, {{kWThe, kWUnknown, kWCat}, {}, {confidence, 0.9f, confidence}});
    auto updates = rig.manager->transcriptionUpdates();
    rig.manager->startStreaming();
    streamInBuffers(*rig.manager, std::vector<float>(13 * kSecond, 0.1f), 8000);
    // The update is read before finish() is called, so it can only come from a window decoded
    // during streaming.
    const auto first = updates.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->isConfirmed, confidence > 0.85f);
    EXPECT_EQ(first->text, "the cat");
    EXPECT_EQ(first->tokenIds.size(), 3u);     // unknown ids included
    EXPECT_EQ(first->tokenTimings.size(), 2u);  // known tokens only
    EXPECT_EQ(rig.decoding->windows().at(0).samples.size(), 208000u);
    rig.manager->cancel();
  }
}

TEST(SlidingWindowAsrManagerTests, FailedWindowsAreCountedRecoveredAndReported) {
  {
    platform::LogCapture capture;
    Rig rig;
    // 20 s gives two windows, one while streaming and one at the flush. Both fail, so finish() has
    // no text to return and throws the last failure, number 2, while the log keeps number 1.
    rig.decoding->failEveryCall();
    rig.manager->startStreaming();
    streamInBuffers(*rig.manager, std::vector<float>(20 * kSecond, 0.1f), 16000);
    EXPECT_EQ(thrownDescription([&] { rig.manager->finish(); }),
              "Model processing failed: ASR processing failed: scripted failure 2");
    const auto messages = messagesOf(capture);
    EXPECT_TRUE(contains(messages, "Model processing error (window failure #1): Model processing failed: "
                                   "ASR processing failed: scripted failure 1"));
    EXPECT_TRUE(contains(messages, "Recovering from model processing error - resetting decoder state"));
    EXPECT_TRUE(contains(messages, "Successfully reset decoder state during error recovery"));
    EXPECT_TRUE(contains(messages, "All 2 window(s) failed to process; throwing last error instead of "
                                   "returning an empty transcript"));
  }
  {
    platform::LogCapture capture;
    Rig rig;
    rig.decoding->script(0, {{kWThe}});
    rig.decoding->script(112, {{kWCat}});
    rig.decoding->script(250, {{kWSat}});
    rig.decoding->script(337, {{kWOn}});
    // The second call is the window at frame 112, so only "cat" is lost. Windows 1, 3 and 4 still
    // give "the sat on", and finish() returns this partial text with a logged warning instead of
    // throwing.
    rig.decoding->failCall(2);
    rig.manager->startStreaming();
    streamInBuffers(*rig.manager, std::vector<float>(40 * kSecond, 0.1f), 16000);
    EXPECT_EQ(rig.manager->finish(), "the sat on");
    EXPECT_TRUE(contains(messagesOf(capture),
                         "1 window(s) failed during streaming; transcript may be missing segments"));
    // The window position advanced past the failure.
    EXPECT_EQ(rig.decoding->windows().size(), 4u);
  }
}

TEST(SlidingWindowAsrManagerTests, StartingIsRefusedWithoutChangingAnything) {
  // A 12 s chunk with 4 s of context makes 16 s, or 256000 samples, over the model's limit of
  // 240000.
  Rig oversized(SlidingWindowAsrConfig::custom(12.0, 0.8));
  EXPECT_EQ(thrownDescription([&] { oversized.manager->startStreaming(); }),
            "Invalid configuration: leftContextSeconds + chunkSeconds + rightContextSeconds = 16.0s "
            "(256000 samples) exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)");
  // A chunk of zero seconds would never advance the window position, and the start is refused with
  // an error.
  Rig still(SlidingWindowAsrConfig::custom(0.0, 0.8));
  EXPECT_THROW(still.manager->startStreaming(), SlidingWindowAsrError);
  // This manager has no decoding loaded, so the start fails for that reason and not for its
  // configuration.
  const auto bare = SlidingWindowAsrManager::make();
  EXPECT_EQ(thrownDescription([&] { bare->startStreaming(); }),
            "AsrManager not initialized. Call initialize() first.");
  // Nothing started: the tokens can still be followed, and the recogniser can start after all.
  auto tokens = oversized.manager->tokenUpdates();
  oversized.manager->loadDecoding(oversized.decoding);
  EXPECT_EQ(oversized.manager->finish(), "");
  EXPECT_TRUE(oversized.decoding->windows().empty());

  Rig twice;
  auto followed = twice.manager->tokenUpdates();
  twice.manager->startStreaming(sonarelle::AudioSource::system);
  // The refused second start leaves the source unchanged but ends the token stream that was
  // already being followed, with unavailableJob. The run from the first start is cancelled at the
  // end of the test.
  EXPECT_EQ(thrownDescription([&] { twice.manager->startStreaming(sonarelle::AudioSource::system); }),
            "A stream already exists for source: system");
  EXPECT_EQ(tokenStreamEnding(followed), StreamKind::unavailableJob);
  EXPECT_EQ(twice.manager->source(), sonarelle::AudioSource::system);
  twice.manager->cancel();
}

// Follows five revisions of one job over 40 s, then repeats the run without a subscriber. The
// final text must be the same both times. What differs is the floor passed to the decoder, since
// without a subscriber no token has been published as stable.
TEST(SlidingWindowAsrManagerTests, TheTokenStreamChainsRevisionsAndSetsTheFloor) {
  for (const bool subscribed : {true, false}) {
    SCOPED_TRACE(subscribed);
    Rig rig;
    rig.decoding->script(0, {{kWThe, kWCat, kWSat}, {5, 20, 60}});
    // The trailing 1 says that this window supersedes one earlier token: the "sat" decoded at the
    // first window's edge is replaced by its own "sat".
    rig.decoding->script(112, {{kWSat, kWOn}, {50, 60}, {}, 1});
    rig.decoding->script(250, {{kWMat}, {40}});
    std::optional<SlidingWindowAsrManager::TokenStream> tokens;
    if (subscribed) tokens = rig.manager->tokenUpdates();
    rig.manager->startStreaming();
    streamInBuffers(*rig.manager, std::vector<float>(40 * kSecond, 0.1f), 16000);
    EXPECT_EQ(rig.manager->finish(), "the cat sat on mat");
    const auto windows = rig.decoding->windows();
    ASSERT_EQ(windows.size(), 4u);
    // The second window may not take back the words already published as stable.
    EXPECT_EQ(windows[1].stableTokenFloor, subscribed ? 2 : 0);
    EXPECT_EQ(windows[1].previousTokens, (std::vector<int>{kWThe, kWCat, kWSat}));
    // Of the first three tokens two are kept, then "sat" and "on" are appended, which makes the
    // four tokens seen here.
    EXPECT_EQ(windows[2].previousTokens, (std::vector<int>{kWThe, kWCat, kWSat, kWOn}));
    if (!subscribed) continue;
    std::vector<SlidingWindowTokenUpdate> updates;
    EXPECT_EQ(tokenStreamEnding(*tokens, &updates), std::nullopt);
    ASSERT_EQ(updates.size(), 5u);
    // Each row's retained count plus its new tokens gives the next row's previous count: 0 + 3 =
    // 3, 2 + 2 = 4, 4 + 1 = 5, 5 + 0 = 5. The centres join without gap or overlap at 11 s, 22 s
    // and 33 s, although the windows overlap. The stable count trails the total by one until the
    // terminal revision, which adds no tokens and makes all five stable.
    const struct {
      std::int64_t previous, retained, stable, windowStart, windowEnd, centerStart, centerEnd;
      std::size_t tokens;
    } expected[] = {{0, 0, 2, 0, 208000, 0, 176000, 3},
                    {3, 2, 3, 144000, 384000, 176000, 352000, 2},
                    {4, 4, 4, 320000, 560000, 352000, 528000, 1},
                    {5, 5, 4, 432000, 640000, 528000, 640000, 0},
                    {5, 5, 5, 432000, 640000, 528000, 640000, 0}};
    for (std::size_t i = 0; i < updates.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& revision = updates[i].revision;
      // Ordinals start at 1 and rise by one, so a reader can notice a missing revision.
      EXPECT_EQ(revision.ordinal, static_cast<std::int64_t>(i + 1));
      EXPECT_EQ(revision.jobID, updates[0].revision.jobID);
      EXPECT_EQ(revision.previousTokenCount, expected[i].previous);
      EXPECT_EQ(revision.retainedTokenCount, expected[i].retained);
      EXPECT_EQ(revision.stableTokenCount, expected[i].stable);
      EXPECT_EQ(revision.window, (sonarelle::SampleRange{expected[i].windowStart, expected[i].windowEnd}));
      EXPECT_EQ(revision.center, (sonarelle::SampleRange{expected[i].centerStart, expected[i].centerEnd}));
      EXPECT_EQ(updates[i].tokens.size(), expected[i].tokens);
      EXPECT_EQ(revision.isTerminal, i == 4);
    }
    // Stream times: the second window's "sat" sits at frame 112 + 50.
    EXPECT_NEAR(updates[1].tokens[0].startTime, (112 + 50 - 1) * 0.08, 1e-9);
  }
}

// The refusal arrives as the ending of the returned stream, not as an exception from
// tokenUpdates(). Audio closes the subscription even when startStreaming() was never called, as
// `late` shows.
TEST(SlidingWindowAsrManagerTests, SubscribingAfterAudioOrTwiceIsRefused) {
  Rig rig;
  auto first = rig.manager->tokenUpdates();
  auto second = rig.manager->tokenUpdates();
  EXPECT_EQ(tokenStreamEnding(second), StreamKind::multipleSubscribers);
  Rig late;
  const std::vector<float> audio(1600, 0.0f);
  late.manager->streamAudio(bufferOf(audio.data(), audio.size()));
  auto refused = late.manager->tokenUpdates();
  EXPECT_EQ(tokenStreamEnding(refused), StreamKind::unavailableJob);
  rig.manager->cancel();
  bool cancelled = false;
  // The refused second subscription did not disturb the first, which is still open here and ends
  // only through the cancellation.
  EXPECT_EQ(tokenStreamEnding(first, nullptr, &cancelled), std::nullopt);
  EXPECT_TRUE(cancelled);
}

// Checks how a later window edits the text before it: first by taking back tokens, then by
// continuing a word that was cut at the window edge.
TEST(SlidingWindowAsrManagerTests, SupersededTokensAreTakenBackAndMidWordWindowsGlued) {
  {
    Rig rig;
    std::vector<int> twenty;
    std::vector<int> frames;
    // 17 words, then "▁mat s s": the last word, which a later window may replace.
    for (int i = 0; i < 20; ++i) {
      twenty.push_back(i < 17 ? (i % 2 == 0 ? kWThe : kWCat) : (i == 17 ? kWMat : kWS));
      frames.push_back(5 * i);
    }
    rig.decoding->script(0, {twenty, frames});
    // Supersedes the last three tokens, the whole word "matss" and not just a part of it, so 20 -
    // 3 = 17 tokens are retained.
    rig.decoding->script(112, {{kWSat, kWOn}, {40, 50}, {}, 3});
    auto tokens = rig.manager->tokenUpdates();
    rig.manager->startStreaming();
    streamInBuffers(*rig.manager, std::vector<float>(24 * kSecond, 0.1f), 16000);
    rig.manager->finish();
    std::vector<SlidingWindowTokenUpdate> updates;
    tokenStreamEnding(tokens, &updates);
    ASSERT_GE(updates.size(), 2u);
    EXPECT_EQ(updates[1].revision.previousTokenCount, 20);
    EXPECT_EQ(updates[1].revision.retainedTokenCount, 17);
    // "matss" left the transcript with the three superseded tokens.
    std::string expected;
    for (int i = 0; i < 17; ++i) expected += i % 2 == 0 ? "the " : "cat ";
    // Each word was added with a space after it, so the last character is cut off before
    // comparing.
    EXPECT_EQ(rig.manager->confirmedTranscript(), expected.substr(0, expected.size() - 1));
    EXPECT_EQ(rig.manager->volatileTranscript(), "sat on");
  }
  {
    Rig rig;
    rig.decoding->script(0, {{kWThe, kWWor}, {10, 100}});
    // The second window opens with a word piece that continues "wor". That piece goes to the
    // confirmed text to complete "world", and only "is" stays volatile.
    rig.decoding->script(112, {{kWLd, kWIs}, {60, 70}});
    rig.manager->startStreaming();
    streamInBuffers(*rig.manager, std::vector<float>(24 * kSecond, 0.1f), 16000);
    rig.manager->finish();
    EXPECT_EQ(rig.manager->confirmedTranscript(), "the world");
    EXPECT_EQ(rig.manager->volatileTranscript(), "is");
  }
}

// At most one transcription stream is live: subscribing again ends the earlier one. Token
// revisions are a separate stream and are not affected by that.
TEST(SlidingWindowAsrManagerTests, ALaterUpdateStreamTakesOverAndCancelEndsBoth) {
  Rig rig;
  rig.decoding->script(0, {{kWThe}});
  // 20 s leaves only a flush window after the first. It starts at sample 112000, which rounds down
  // to frame 87.
  rig.decoding->script(87, {{kWCat}});
  auto replaced = rig.manager->transcriptionUpdates();
  auto current = rig.manager->transcriptionUpdates();
  EXPECT_TRUE(drain(replaced).empty());
  auto tokens = rig.manager->tokenUpdates();
  rig.manager->startStreaming();
  streamInBuffers(*rig.manager, std::vector<float>(20 * kSecond, 0.1f), 16000);
  EXPECT_EQ(rig.manager->finish(), "the cat");
  // The earlier reader is gone; the current stream still gets every update.
  replaced = rig.manager->transcriptionUpdates();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  rig.manager->cancel();
  // A stream taken after finish() gets no replay of earlier updates, so it is empty once
  // cancelled.
  EXPECT_TRUE(drain(replaced).empty());
  std::vector<SlidingWindowTokenUpdate> received;
  // finish() had already closed the token stream with its terminal revision, so the later cancel()
  // does not turn this into a cancelled ending.
  EXPECT_EQ(tokenStreamEnding(tokens, &received), std::nullopt);
  EXPECT_EQ(received.size(), 3u);  // two windows and the terminal revision
  const auto updates = drain(current);
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[1].text, "cat");

  Rig cancelled;
  auto texts = cancelled.manager->transcriptionUpdates();
  auto revisions = cancelled.manager->tokenUpdates();
  cancelled.manager->startStreaming();
  // Without a finish() there is no terminal revision, and the token stream ends with a
  // cancellation instead.
  cancelled.manager->cancel();
  EXPECT_TRUE(drain(texts).empty());
  bool wasCancelled = false;
  EXPECT_EQ(tokenStreamEnding(revisions, nullptr, &wasCancelled), std::nullopt);
  EXPECT_TRUE(wasCancelled);
}

// The same script runs with and without the rescorer, so any difference in the text comes from the
// replacement of "cat" by "Kat".
TEST(SlidingWindowAsrManagerTests, BoostingRendersTheTranscriptThatFinishReturns) {
  for (const bool boosted : {false, true}) {
    SCOPED_TRACE(boosted);
    Rig rig;
    rig.decoding->script(0, {{kWThe, kWCat}, {10, 20}});
    rig.decoding->script(87, {{kWSat}, {90}});
    const auto rescoring = std::make_shared<ScriptedRescoring>();
    rescoring->replace = std::make_pair(std::string("cat"), std::string("Kat"));
    if (boosted) rig.manager->configureVocabularyBoosting(rescoring);
    auto updates = rig.manager->transcriptionUpdates();
    rig.manager->startStreaming();
    streamInBuffers(*rig.manager, std::vector<float>(20 * kSecond, 0.1f), 16000);
    EXPECT_EQ(rig.manager->finish(), boosted ? "the Kat sat" : "the cat sat");
    rig.manager->cancel();
    const auto received = drain(updates);
    ASSERT_EQ(received.size(), 2u);
    if (!boosted) {
      // Without boosting the field holds no value at all. With boosting, a window in which nothing
      // was replaced carries an empty list, so a reader can tell the two cases apart.
      EXPECT_FALSE(received[0].ctcDetectedTerms.has_value());
      continue;
    }
    EXPECT_EQ(received[0].text, "the Kat");
    EXPECT_EQ(received[0].ctcAppliedTerms, (std::vector<std::string>{"Kat"}));
    ASSERT_TRUE(received[0].ctcReplacements);
    EXPECT_EQ(received[1].ctcDetectedTerms, std::vector<std::string>());  // nothing changed
    EXPECT_FALSE(received[1].ctcAppliedTerms.has_value());
    // The rescorer reads timings against the window's own audio.
    const auto calls = rescoring->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].samples, 208000u);
    // The token lies at 176 * 0.08 = 14.08 s of the stream and the window starts at 112000 / 16000
    // = 7 s, so the rescorer must see 7.08 s.
    EXPECT_NEAR(calls[1].timings.at(0).startTime, (87 + 90 - 1) * 0.08 - 112000 / 16000.0, 1e-9);
  }
}

TEST(SlidingWindowAsrManagerTests, BadTokenTimesEndTheTokenStream) {
  Rig rig;
  // The frames 1 and 2 are in order. It is the second confidence, 1.5, that lies outside the range
  // of 0 to 1.
  rig.decoding->script(0, {{kWThe, kWCat}, {1, 2}, {0.9f, 1.5f}});
  rig.decoding->script(112, {{kWSat}, {50}});
  auto tokens = rig.manager->tokenUpdates();
  auto texts = rig.manager->transcriptionUpdates();
  rig.manager->startStreaming();
  streamInBuffers(*rig.manager, std::vector<float>(24 * kSecond, 0.1f), 16000);
  // The token stream breaks, but the transcript does not depend on it and keeps the words of both
  // scripted windows.
  EXPECT_EQ(rig.manager->finish(), "the cat sat");
  EXPECT_EQ(tokenStreamEnding(tokens), StreamKind::invalidLineage);
  rig.manager->cancel();
  EXPECT_EQ(drain(texts).size(), 2u);  // of three windows: the failed one published nothing
}

// What `stop` does to a recogniser at one point of its life.
enum class Stop { cancel, reset, finish, cleanup };

// The text returned by finish() is dropped here. Tests that need it call finish() a second time,
// which returns the same text.
void apply(SlidingWindowAsrManager& manager, Stop stop) {
  switch (stop) {
    case Stop::cancel: manager.cancel(); break;
    case Stop::reset: manager.reset(); break;
    case Stop::finish: manager.finish(); break;
    case Stop::cleanup: manager.cleanup(); break;
  }
}

// Applies each way of stopping at four points: before the start, between buffers, during a decode
// and after the finish. Each block builds a new rig so that no state carries over.
TEST(SlidingWindowAsrManagerTests, StoppingAtAnyPointEndsCleanly) {
  const std::vector<float> second(kSecond, 0.1f);
  for (const Stop stop : {Stop::cancel, Stop::reset, Stop::finish, Stop::cleanup}) {
    SCOPED_TRACE(static_cast<int>(stop));
    {
      Rig rig;  // before start
      apply(*rig.manager, stop);
      // Cancel, reset and finish before a start must leave the manager able to start. A manager
      // that was cleaned up is not started again here.
      if (stop != Stop::cleanup) {
        rig.manager->startStreaming();
        rig.manager->finish();
      }
    }
    {
      Rig rig;  // between buffers
      rig.decoding->script(0, {{kWThe}});
      rig.manager->startStreaming();
      for (int i = 0; i < 3; ++i) rig.manager->streamAudio(bufferOf(second.data(), second.size()));
      apply(*rig.manager, stop);
      for (int i = 0; i < 3; ++i) rig.manager->streamAudio(bufferOf(second.data(), second.size()));
      if (stop == Stop::reset) {
        // After a reset the run goes on from position zero: the three later buffers form a window
        // at frame 0, which picks up the same script.
        EXPECT_EQ(rig.manager->finish(), "the");
      } else {
        EXPECT_EQ(rig.manager->finish(), stop == Stop::finish ? "the" : "");
        EXPECT_LE(rig.decoding->windows().size(), 1u);  // buffers after the end are dropped
      }
    }
    {
      Rig rig;  // while a window decodes
      rig.decoding->script(0, {{kWThe}});
      rig.decoding->holdCall(1);
      rig.manager->startStreaming();
      // 14 s passes the 13 s that the first window needs, so a decode begins and is held.
      for (int i = 0; i < 14; ++i) rig.manager->streamAudio(bufferOf(second.data(), second.size()));
      ASSERT_TRUE(rig.decoding->waitUntilHeld());
      // Stopping may have to wait for the held decode. On this thread that would block the
      // release() below, so it runs on its own thread, and the pause gives it time to arrive while
      // the decode is still held.
      std::thread stopper([&] { apply(*rig.manager, stop); });
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      rig.decoding->release();
      stopper.join();
      // A window decoded across a reset belongs to the run before it.
      if (stop == Stop::reset) {
        EXPECT_EQ(rig.manager->volatileTranscript(), "");
      }
      // Whichever stop came first, a final finish() must return without hanging or throwing.
      rig.manager->finish();
    }
    {
      Rig rig;  // after finish
      rig.decoding->script(0, {{kWThe}});
      rig.manager->startStreaming();
      rig.manager->streamAudio(bufferOf(second.data(), second.size()));
      EXPECT_EQ(rig.manager->finish(), "the");
      apply(*rig.manager, stop);
      rig.manager->streamAudio(bufferOf(second.data(), second.size()));
      // The one window is the flush of the first finish(). The extra second of audio is too short
      // to start another, even after a reset.
      EXPECT_EQ(rig.decoding->windows().size(), 1u);
    }
  }
}

TEST(SlidingWindowAsrManagerTests, StreamsEndWhenTheRecogniserIsDropped) {
  Rig rig;
  auto texts = rig.manager->transcriptionUpdates();
  auto tokens = rig.manager->tokenUpdates();
  rig.manager->startStreaming();
  const std::vector<float> second(kSecond, 0.1f);
  rig.manager->streamAudio(bufferOf(second.data(), second.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // This resets the shared pointer, not the recogniser: it drops the rig's reference to the
  // manager without any stopping call before it. Both readers must still see an end instead of
  // waiting forever.
  rig.manager.reset();
  EXPECT_TRUE(drain(texts).empty());
  bool cancelled = false;
  EXPECT_EQ(tokenStreamEnding(tokens, nullptr, &cancelled), std::nullopt);
  EXPECT_TRUE(cancelled);
}

}  // namespace
