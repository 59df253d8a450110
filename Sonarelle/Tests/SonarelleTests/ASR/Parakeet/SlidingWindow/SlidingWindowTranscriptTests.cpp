// Transcript splicing: merging confirmed and volatile window text, taking superseded text back,
// gluing a window that starts inside a word, and the remembered last word.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/SlidingWindowTranscript.h"
#include "Logging/LogCapture.h"
#include "Shared/AppLogger.h"

namespace {

using sonarelle::ASRResult;
using sonarelle::RescoringResult;
using sonarelle::SlidingWindowTranscript;

// Sets the three fields directly, so a test can start from any mix of confirmed and volatile text
// without feeding windows first. The remembered last word stays none unless a row needs it.
SlidingWindowTranscript transcriptOf(std::string confirmed, std::string volatileText,
                                     std::optional<std::string> lastWord = std::nullopt) {
  SlidingWindowTranscript transcript;
  transcript.confirmedTranscript = std::move(confirmed);
  transcript.volatileTranscript = std::move(volatileText);
  transcript.lastWindowRenderedLastWord = std::move(lastWord);
  return transcript;
}

TEST(SlidingWindowTranscriptTests, ConfirmedWindowsPromoteTheTailAndOthersExtendIt) {
  platform::LogCapture capture;
  const sonarelle::AppLogger logger("SlidingWindowASR");
  ASRResult result;
  result.confidence = 0.9f;

  // With the flag true the old tail "c" moves behind "a b", giving "a b c", and "d" replaces it as
  // the new volatile text.
  SlidingWindowTranscript confirmed = transcriptOf("a b", "c");
  confirmed.updateTranscriptionState(result, "d", true, 12.34, 10.0, logger);
  EXPECT_EQ(confirmed.confirmedTranscript, "a b c");
  EXPECT_EQ(confirmed.volatileTranscript, "d");

  // The same start with the flag false leaves the confirmed text alone and lengthens the tail to
  // "c d".
  SlidingWindowTranscript unconfirmed = transcriptOf("a b", "c");
  unconfirmed.updateTranscriptionState(result, "d", false, 12.34, 10.0, logger);
  EXPECT_EQ(unconfirmed.confirmedTranscript, "a b");
  EXPECT_EQ(unconfirmed.volatileTranscript, "c d");

  // A window without text still promotes the tail. Nothing was confirmed before, so "c" must
  // arrive without a leading space.
  SlidingWindowTranscript emptyWindow = transcriptOf("", "c");
  emptyWindow.updateTranscriptionState(result, "", true, 12.0, 10.0, logger);
  EXPECT_EQ(emptyWindow.confirmedTranscript, "c");
  EXPECT_EQ(emptyWindow.volatileTranscript, "");

  // 5.0 seconds of context is under the 10.0 minimum, so the log line gives missing context as its
  // reason. The unconfirmed window above had 12.34 seconds and is logged as low confidence
  // instead.
  SlidingWindowTranscript early = transcriptOf("", "");
  early.updateTranscriptionState(result, "x", false, 5.0, 10.0, logger);
  const std::vector<std::string> expected{
      "CONFIRMED (0.9, 12.3s context): promoted to confirmed; new volatile 'd'",
      "VOLATILE (0.9): low confidence - updated volatile 'd'",
      "CONFIRMED (0.9, 12.0s context): promoted to confirmed; new volatile ''",
      "VOLATILE (0.9): insufficient context (5.0s) - updated volatile 'x'"};
  std::vector<std::string> messages;
  // The capture may hold records of other categories; dropping them keeps the exact comparison
  // about this logger only.
  for (const auto& record : capture.records()) {
    if (record.category == "SlidingWindowASR") messages.push_back(record.message);
  }
  EXPECT_EQ(messages, expected);
  // An empty side adds no separating space, whichever side it is.
  EXPECT_EQ(SlidingWindowTranscript::appendingVolatile("", "b"), "b");
  EXPECT_EQ(SlidingWindowTranscript::appendingVolatile("a", ""), "a");
}

// Each row removes a text from the end of the transcript. Only whole words count: "world" is not
// cut out of "hello worlds" unless "worlds" is the remembered last word.
TEST(SlidingWindowTranscriptTests, SupersededTextIsTakenBackFromTheEnd) {
  const struct {
    const char* confirmed;
    const char* volatileText;
    std::optional<std::string> lastWord;
    // When the volatile tail does not end with this text, the confirmed part is tried: "a cat"
    // with tail "b" loses "cat" and keeps "b". An empty text changes nothing.
    const char* dropped;
    // The space before the removed word goes with it, so "the cat" becomes "the" with no trailing
    // blank.
    const char* expectedConfirmed;
    const char* expectedVolatile;
  } cases[] = {
      {"", "hello world", std::nullopt, "world", "", "hello"},
      {"", "world", std::nullopt, "world", "", ""},
      {"", "hello worlds", std::nullopt, "world", "", "hello worlds"},
      {"", "hello worlds", "worlds", "world", "", "hello"},  // the remembered word
      {"the cat", "", std::nullopt, "cat", "the", ""},
      {"cat", "", std::nullopt, "cat", "", ""},
      {"a cat", "b", std::nullopt, "cat", "a", "b"},
      {"a", "b", std::nullopt, "", "a", "b"},
      // Characters, not bytes: a decomposed é matches a precomposed one and counts once.
      {"", "un caf\u0065\u0301", std::nullopt, "caf\u00e9", "", "un"},
      {"", "deja\u0300 vu \U0001F44B\U0001F3FD", std::nullopt, "vu \U0001F44B\U0001F3FD", "", "deja\u0300"},
  };
  // Text that stays is not normalised: the combining accent in the last row comes back in its
  // decomposed form.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dropped);
    SlidingWindowTranscript transcript = transcriptOf(c.confirmed, c.volatileText, c.lastWord);
    transcript.takeBack(c.dropped);
    EXPECT_EQ(transcript.confirmedTranscript, c.expectedConfirmed);
    EXPECT_EQ(transcript.volatileTranscript, c.expectedVolatile);
  }
}

// A window that begins inside a word gives its first piece to the stored last word, and the rest
// is returned. "the wor" and "ld is" become "the world" with "is" left over.
TEST(SlidingWindowTranscriptTests, AWindowStartingInsideAWordIsGluedOn) {
  const struct {
    const char* confirmed;
    const char* volatileText;
    const char* window;
    // The window's words before rescoring. Gluing needs its first word to agree with the window's:
    // "Id" against "ld" leaves both texts untouched.
    const char* raw;
    // The raw form of the last stored word. "WOR." still counts as "wor" and gets "ld" appended,
    // whereas "Wyrld" was already replaced, so "ld," adds just its comma.
    const char* previousRawWord;
    // An empty volatile tail sends the piece to the confirmed text. With both parts empty there is
    // nothing to glue to, and the window comes back whole.
    const char* expectedConfirmed;
    const char* expectedVolatile;
    // Spacing inside the remainder is kept, as "is  it" shows, and a window of blanks is returned
    // unchanged.
    const char* merged;
  } cases[] = {
      {"", "the wor", "ld is", "ld is", "wor", "", "the world", "is"},
      {"", "the Wyrld", "ld, is", "ld, is", "wor", "", "the Wyrld,", "is"},
      {"", "the wor", "Id is", "ld is", "wor", "", "the wor", "Id is"},  // first word rescored
      {"the wor", "", "ld is", "ld is", "wor", "the world", "", "is"},   // into the confirmed part
      {"", "", "ld is", "ld is", "wor", "", "", "ld is"},
      {"", "the wor", "   ", "   ", "wor", "", "the wor", "   "},
      {"", "the WOR.", "ld  is  it", "ld  is  it", "wor", "", "the WOR.ld", "is  it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    SlidingWindowTranscript transcript = transcriptOf(c.confirmed, c.volatileText);
    EXPECT_EQ(transcript.joinMidWordWindow(c.window, c.raw, c.previousRawWord), c.merged);
    EXPECT_EQ(transcript.confirmedTranscript, c.expectedConfirmed);
    EXPECT_EQ(transcript.volatileTranscript, c.expectedVolatile);
  }
}

// Wherever both texts have words, the expected value is the last word of the rendered text,
// punctuation included, as in "Kubernetes!". An empty raw or rendered text gives none.
TEST(SlidingWindowTranscriptTests, TheRememberedLastWordFollowsAppliedReplacements) {
  RescoringResult kubernetes{"Cubernetes.", 0.2f, "Kubernetes", 0.9f, true, "vocabulary"};
  RescoringResult declined{"cubernetes", 0.2f, "Kubernetes", 0.3f, false, "score"};
  RescoringResult emptyReplacement{"cubernetes", 0.2f, "", 0.9f, true, "vocabulary"};
  using V = std::vector<RescoringResult>;
  const struct {
    const char* raw;
    const char* rendered;
    V replacements;
    std::optional<std::string> expected;
  } cases[] = {
      {"we use cubernetes", "we use Kubernetes", V{kubernetes}, "Kubernetes"},
      {"we use cubernetes", "we use Kubernetes!", V{declined}, "Kubernetes!"},
      {"we use cubernetes", "we use it", V{emptyReplacement}, "it"},
      {"we use cubernetes", "we use Kubernetes", V{kubernetes, emptyReplacement}, "Kubernetes"},
      {"", "we use Kubernetes", V{kubernetes}, std::nullopt},
      {"we", "", V{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SlidingWindowTranscript::renderedLastWord(c.raw, c.rendered, c.replacements), c.expected)
        << c.raw << " / " << c.rendered;
  }
}

}  // namespace
