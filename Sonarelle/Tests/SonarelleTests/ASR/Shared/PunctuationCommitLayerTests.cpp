/*
 * Checks how the layer divides text into a committed part and a pending ghost part, and what moves
 * text from one to the other: a punctuation mark, a timeout, a manual commit or the end of an
 * utterance. Most tests feed partial texts to a layer on a virtual clock, advance that clock by
 * hand and compare the recorded updates. Before advancing, a test usually waits until the layer's
 * timer is asleep on the clock, since a timer that starts later would count from a later time. The
 * last test uses the real clock and two threads instead.
 */
#include "ASR/Shared/PunctuationCommitLayer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Concurrency/VirtualClock.h"

namespace sonarelle {
namespace {

using namespace std::chrono_literals;

// A layer on a virtual clock that records every update its callback sees.
class PunctuationCommitLayerTests : public ::testing::Test {
 protected:
  std::shared_ptr<PunctuationCommitLayer> make(bool commitOnTimeout, double timeout = 2.0,
                                               std::set<std::string> marks = {".", "?", "。"}) {
    auto layer = PunctuationCommitLayer::make(timeout, std::move(marks), commitOnTimeout, clock);
    // The callback may run on a timer's thread, hence the lock. Layers made in one test all append
    // to the same list.
    layer->setUpdateCallback([this](const CommitLayerUpdate& update) {
      std::lock_guard lock(mutex);
      updates.push_back(update);
    });
    return layer;
  }
  std::vector<CommitLayerUpdate> seen() {
    std::lock_guard lock(mutex);
    // Returns a copy, so a test can inspect it without holding the lock.
    return updates;
  }
  // Waits (in real time, at most 5 s) until `count` updates have arrived.
  void awaitUpdates(std::size_t count) {
    // Gives up silently after the limit; the caller's own check on the updates then fails.
    for (int i = 0; i < 5000 && seen().size() < count; ++i) std::this_thread::sleep_for(1ms);
  }

  std::shared_ptr<platform::VirtualClock> clock = std::make_shared<platform::VirtualClock>();
  std::mutex mutex;
  std::vector<CommitLayerUpdate> updates;
};

TEST_F(PunctuationCommitLayerTests, PartialTextsCommitUpToTheirLastMark) {
  struct Case {
    const char* name;
    std::string text;
    std::string committed;
    std::string ghost;
    std::optional<CommitReason> reason;
  };
  // The split falls after the last mark and the whitespace that follows it. Without whitespace one
  // space is added, even between "。" and "世界". U+0301 combines with the full stop before it into
  // one character, which no longer equals the mark.
  const std::vector<Case> cases = {
      {"the later of two marks", "Is it? Yes. and then", "Is it? Yes. ", "and then", CommitReason::punctuation(".")},
      {"a final mark adds one space", "Done?", "Done? ", "", CommitReason::punctuation("?")},
      {"a line break stands for the space", "One.\nTwo words", "One.\n", "Two words", CommitReason::punctuation(".")},
      {"spaces after the mark are kept", "A.  b", "A.  ", "b", CommitReason::punctuation(".")},
      {"an ideographic full stop", "你好。世界", "你好。 ", "世界", CommitReason::punctuation("。")},
      {"a mark under a combining accent is no mark", "e.\u0301 x", "", "e.\u0301 x", std::nullopt},
      {"no mark", "still going", "", "still going", std::nullopt},
      {"empty text", "", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh layer for each case, because committed text carries over from call to call.
    auto layer = make(false);
    const CommitLayerUpdate update = layer->processPartialText(c.text);
    EXPECT_EQ(update.committedText, c.committed);
    EXPECT_EQ(update.ghostText, c.ghost);
    EXPECT_EQ(update.totalText, c.committed + c.ghost);
    EXPECT_EQ(update.lastCommitReason, c.reason);
  }
  EXPECT_EQ(seen().size(), cases.size());
}

TEST_F(PunctuationCommitLayerTests, EachCallAppendsWhatItCommits) {
  auto layer = make(false);
  layer->processPartialText("Hi.");
  // The same text again is not taken as a repeat: "Hi. " is appended to "Hi. ".
  const CommitLayerUpdate update = layer->processPartialText("Hi.");
  EXPECT_EQ(update.committedText, "Hi. Hi. ");
}

TEST_F(PunctuationCommitLayerTests, TheTimeoutCommitsOnlyWhenAskedTo) {
  for (bool commits : {false, true}) {
    SCOPED_TRACE(commits);
    // Both passes share the fixture's list, so the counts below need it empty.
    updates.clear();
    auto layer = make(commits);
    layer->processPartialText("First.");
    const CommitLayerUpdate pending = layer->processPartialText("then more");
    // The reason belongs to this call alone; the punctuation commit of the call before is not
    // carried over.
    EXPECT_FALSE(pending.lastCommitReason);
    clock->waitForSleepers(1);
    // One millisecond short of the 2 s timeout, so the list still holds just the two partial
    // updates; the next step reaches it exactly.
    clock->advance(1999ms);
    EXPECT_EQ(seen().size(), 2u);
    clock->advance(1ms);
    const auto all = seen();
    if (!commits) {
      EXPECT_EQ(all.size(), 2u);
      continue;
    }
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2].lastCommitReason, CommitReason::debounceTimeout());
    // "First. " already ends in a space, so none is added before the tail, and none after it.
    EXPECT_EQ(all[2].committedText, "First. then more");
    EXPECT_EQ(all[2].ghostText, "");
    EXPECT_EQ(all[2].totalText, "First. then more");
  }
}

TEST_F(PunctuationCommitLayerTests, TheTimeoutAddsASpaceOnlyAfterNonWhitespace) {
  auto layer = make(true);
  layer->processPartialText("no mark yet");
  clock->waitForSleepers(1);
  clock->advance(2s);
  ASSERT_EQ(seen().size(), 2u);
  EXPECT_EQ(seen()[1].committedText, "no mark yet");  // nothing before it: no space
  layer->processPartialText("and more");
  clock->waitForSleepers(1);
  clock->advance(2s);
  // The committed text ended in "t" this time, so one space joins the two parts.
  EXPECT_EQ(seen().back().committedText, "no mark yet and more");
}

TEST_F(PunctuationCommitLayerTests, ALaterCallMakesAPendingTimerHarmless) {
  auto layer = make(true);
  layer->processPartialText("one");
  clock->waitForSleepers(1);
  clock->advance(1s);
  // Called at 1 s, so the new timer is due at 3 s. At 2 s, when the first would have fired, there
  // must still be just the two partial updates.
  layer->processPartialText("two");  // cancels the first timer, which would end at 2 s
  clock->advance(1s);
  EXPECT_EQ(seen().size(), 2u);
  clock->advance(1s);
  awaitUpdates(3);
  const auto all = seen();
  ASSERT_EQ(all.size(), 3u);
  // The ghost text was replaced, not extended: "one" was never committed and is gone.
  EXPECT_EQ(all[2].committedText, "two");
  // A timer fires once; more time without new text brings no further update.
  clock->advance(10s);
  EXPECT_EQ(seen().size(), 3u);
}

TEST_F(PunctuationCommitLayerTests, ManualCommitEndOfUtteranceAndReset) {
  auto layer = make(true);
  layer->processPartialText("Start. tail");
  const CommitLayerUpdate manual = layer->manualCommit();
  EXPECT_EQ(manual.committedText, "Start. tail");
  EXPECT_EQ(manual.lastCommitReason, CommitReason::manualCommit());
  const CommitLayerUpdate end = layer->processEOU();  // nothing left to commit: still reported
  EXPECT_EQ(end.committedText, "Start. tail");
  EXPECT_EQ(end.ghostText, "");
  EXPECT_EQ(end.lastCommitReason, CommitReason::endOfUtterance());
  layer->processPartialText("next");
  layer->reset();
  const auto all = seen();
  // Five updates: the partial text, the manual commit, the end of utterance, the second partial
  // text and the reset, which reports its empty state itself.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all.back().committedText, "");
  EXPECT_EQ(all.back().ghostText, "");
  EXPECT_EQ(all.back().totalText, "");
  EXPECT_FALSE(all.back().lastCommitReason);
  // The pending timer went with the reset.
  clock->advance(5s);
  EXPECT_EQ(seen().size(), 5u);
}

TEST_F(PunctuationCommitLayerTests, ALayerReleasedWithAPendingTimerIsNeverCalled) {
  auto layer = make(true);
  layer->processPartialText("pending");
  clock->waitForSleepers(1);
  // This resets the shared pointer, not the layer's state: it drops the test's reference while the
  // timer still sleeps. The single update expected below is that of the partial text.
  layer.reset();
  clock->advance(5s);
  EXPECT_EQ(seen().size(), 1u);
}

// A negative timeout acts like zero. 1e300 seconds is far beyond a 64-bit nanosecond count, so it
// has to be limited rather than converted directly, or it could wrap round and fire early.
TEST_F(PunctuationCommitLayerTests, TimeoutsOutsideTheRangeSaturate) {
  auto immediate = make(true, -3.0);
  immediate->processPartialText("at once");
  awaitUpdates(2);  // a timer of no time does not sleep
  auto never = make(true, 1e300);
  never->processPartialText("never");
  clock->waitForSleepers(1);
  clock->advance(std::chrono::hours(24 * 365));
  const auto all = seen();
  // Two updates from the immediate layer, its partial text and its timeout commit, and one partial
  // from the other, which stays pending after a whole year.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].committedText, "at once");
  EXPECT_EQ(all[1].lastCommitReason, CommitReason::debounceTimeout());
}

TEST(PunctuationCommitLayerRaceTests, ATimeoutCommitRacesNewPartialText) {
  // The real clock with a timeout of zero: the timer commits while the other thread writes.
  auto layer = PunctuationCommitLayer::make(0.0, {"."}, true);
  // Atomic because the callback can run on the writer, on this thread and on a timer's.
  std::atomic<int> updates{0};
  layer->setUpdateCallback([&](const CommitLayerUpdate&) { ++updates; });
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) layer->processPartialText("word " + std::to_string(i));
  });
  for (int i = 0; i < 50; ++i) layer->manualCommit();
  writer.join();
  const CommitLayerUpdate last = layer->processEOU();
  // Where the commits fall among the words varies from run to run, so just the last word is
  // checked. It was written before the join, and the end of utterance commits whatever is still
  // pending.
  EXPECT_TRUE(last.committedText.find("word 199") != std::string::npos);
  // 200 partial texts, 50 manual commits and 1 end of utterance make 251; timeout commits add a
  // varying number on top.
  EXPECT_GE(updates.load(), 251);
}

}  // namespace
}  // namespace sonarelle
