/*
 * Drives the paste command end to end and checks what it reports, what it leaves on the clipboard
 * and what the simulated applications received. The paste helper runs the program once and sorts
 * the journal into pasteboard states, pastes, keystrokes and trust prompts, which the tests then
 * compare. The rule running through them is that the user's clipboard comes back only after a
 * paste that is known to have landed. When the outcome is "clipboard-only" or
 * "no-editable-target", the text stays there for the user to paste by hand.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Foundation/Base64.h"
#include "HotkeyMonitorProcess.h"

namespace {

using Json = nlohmann::json;
using platform::testing::ProgramResult;
using platform::testing::ScenarioDirectory;

Json pasteScenario() { return Json::parse(sablewick::testing::kNotesAndMailScenario); }

// An application appears twice in a scenario, under "accessibility" with its windows and under
// "desktop" with its paste behavior, and the pid links the two. The side chooses which entry is
// edited. Throwing on an unknown pid makes a mistyped row fail instead of testing an unchanged
// scenario.
Json& application(Json& scenario, const char* side, int pid) {
  for (Json& entry : scenario[side]["applications"]) {
    if (entry["pid"] == pid) return entry;
  }
  throw std::logic_error("no such application");
}

Json& notesField(Json& scenario) {
  return application(scenario, "accessibility", 501)["windows"][0]["children"][0];
}

struct PasteRun {
  ProgramResult result;
  // In order of the changes, so the last element is what the user finds afterwards; empty when the
  // clipboard was left alone.
  std::vector<Json> pasteboards;  // the pasteboard after each change
  std::vector<Json> pastes;       // what the applications pasted
  // Counts journal lines, not key presses: one posted Command-V makes two.
  std::size_t keystrokes = 0;
  std::size_t trustPrompts = 0;
};

// Encodes the text itself, so the tests pass it plain. The journal is read after the program has
// ended and before the directory goes out of scope.
PasteRun paste(const Json& scenario, const std::string& target, const std::string& text) {
  ScenarioDirectory directory;
  PasteRun run;
  run.result = sablewick::testing::runHotkeyMonitor(
      directory, {"paste", target, platform::Base64::encoded(text)}, scenario.dump());
  for (const std::string& line : directory.journalLines("pasteboard")) {
    run.pasteboards.push_back(Json::parse(line)["items"]);
  }
  for (const std::string& line : directory.journalLines("paste")) run.pastes.push_back(Json::parse(line));
  run.keystrokes = directory.journalLines("keyboard").size();
  run.trustPrompts = directory.journalLines("trustPrompt").size();
  return run;
}

// The outer list holds the clipboard's items and the inner one the types of a single item.
// Json::array is spelled out at both levels because nlohmann reads a bare brace list of
// string-keyed pairs as an object.
Json textOnly(const std::string& text) {
  return Json::array({Json::array({{{"type", "public.utf8-plain-text"}, {"data", text}}})});
}

// The user's two items as restored: each its own item, the type without data left out.
const Json kUserClipboard = Json::parse(R"([
  [{"type": "public.utf8-plain-text", "data": "first"}],
  [{"type": "public.html", "data": "<b>second</b>"},
   {"type": "public.utf8-plain-text", "data": "second"}]])");

// Zero keystrokes mean that the paste was given up before Command-V; two mean that it was posted.
// The rows with two keystrokes and "hello" left behind are those where the posting could not be
// confirmed, so the text is kept as a fallback. A secure field is refused before the clipboard is
// touched at all.
TEST(PasteTests, OutcomesAndWhatTheClipboardHoldsAfterwards) {
  struct Row {
    const char* name;
    std::function<void(Json&)> change;
    std::string target;
    std::string outcome;
    // Separate from an empty clipboard, which would be an empty array: without a value the journal
    // must show no pasteboard change whatever.
    std::optional<Json> clipboard;  // none: the user's clipboard was never touched
    std::size_t keystrokes;
  };
  const std::vector<Row> rows = {
      {"untrusted", [](Json& s) { s["accessibility"]["trusted"] = false; }, "com.example.notes",
       "clipboard-only", textOnly("hello"), 0},
      {"no focused element",
       [](Json& s) { application(s, "accessibility", 501).erase("focusedElement"); },
       "com.example.notes", "no-editable-target", textOnly("hello"), 0},
      {"secure field", [](Json& s) { notesField(s)["role"] = "AXSecureTextField"; },
       "com.example.notes", "blocked-secure-field", std::nullopt, 0},
      {"keyboard events cannot be made", [](Json& s) { s["desktop"]["keyboardEventsFail"] = true; },
       "com.example.notes", "clipboard-only", textOnly("hello"), 0},
      {"observer cannot be made",
       [](Json& s) { application(s, "accessibility", 501)["observerCreationFails"] = true; },
       "com.example.notes", "clipboard-only", textOnly("hello"), 2},
      {"both registrations fail",
       [](Json& s) {
         // The application still inserts the text here, but with neither notification registered
         // the paste cannot be confirmed, and the outcome falls back to "clipboard-only". The
         // later row without a notification differs: registration works there, and the changed
         // value is evidence enough.
         application(s, "accessibility", 501)["failingNotifications"] = {"AXValueChanged",
                                                                         "AXSelectedTextChanged"};
       },
       "com.example.notes", "clipboard-only", textOnly("hello"), 2},
      {"no evidence", [](Json& s) { application(s, "desktop", 501)["paste"] = "ignore"; },
       "com.example.notes", "no-editable-target", textOnly("hello"), 2},
      {"evidence", [](Json&) {}, "com.example.notes", "auto-pasted", kUserClipboard, 2},
      {"value changed without a notification",
       [](Json& s) { application(s, "desktop", 501)["paste"] = "insertWithoutNotification"; },
       "com.example.notes", "auto-pasted", kUserClipboard, 2},
      {"no target: the focus decides", [](Json&) {}, "", "auto-pasted", kUserClipboard, 2},
      {"background target is activated first", [](Json&) {}, "com.example.mail", "auto-pasted",
       kUserClipboard, 2},
      {"background target that stays behind",
       [](Json& s) { application(s, "desktop", 502)["activates"] = false; }, "com.example.mail",
       "clipboard-only", textOnly("hello"), 0},
      {"target not running: the focus belongs to another application", [](Json&) {},
       "com.example.absent", "no-editable-target", textOnly("hello"), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json scenario = pasteScenario();
    row.change(scenario);
    PasteRun run = paste(scenario, row.target, "hello");
    EXPECT_EQ(run.result.standardOutput, row.outcome + "\n");
    EXPECT_EQ(run.result.standardError, "");
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(run.keystrokes, row.keystrokes);
    if (row.clipboard) {
      // Stops the test before back() is called on an empty vector, which would be undefined.
      ASSERT_FALSE(run.pasteboards.empty());
      EXPECT_EQ(run.pasteboards.back(), *row.clipboard);
    } else {
      EXPECT_TRUE(run.pasteboards.empty());
    }
  }
}

// Without trust the command does not just fall back to the clipboard; it also prompts the user,
// exactly once for a run.
TEST(PasteTests, UntrustedPasteAsksForTrust) {
  Json scenario = pasteScenario();
  scenario["accessibility"]["trusted"] = false;
  EXPECT_EQ(paste(scenario, "com.example.notes", "hello").trustPrompts, 1u);
}

// Posting Command-V goes to whichever application is in front, so a target that refuses to come
// forward has to end the attempt. Otherwise the text would land in notes.
TEST(PasteTests, BackgroundTargetThatStaysBehindGetsNothing) {
  Json scenario = pasteScenario();
  application(scenario, "desktop", 502)["activates"] = false;
  PasteRun run = paste(scenario, "com.example.mail", "hello");
  EXPECT_EQ(run.result.standardOutput, "clipboard-only\n");
  EXPECT_TRUE(run.pastes.empty());  // the frontmost notes application never saw Command-V
}

// Mail starts behind notes, so this passes only if it is activated before the keystrokes. Its
// field is empty, which is why the value is "hello" without a leading space. The single journal
// entry shows that notes received nothing.
TEST(PasteTests, TextLandsInTheTargetField) {
  Json scenario = pasteScenario();
  PasteRun run = paste(scenario, "com.example.mail", "hello");
  ASSERT_EQ(run.pastes.size(), 1u);
  EXPECT_EQ(run.pastes[0]["element"], "mailField");
  EXPECT_EQ(run.pastes[0]["value"], "hello");
}

// A space is added only when a whole character that is not white space ends right at the
// selection's start; the length plays no part. In "a" plus an emoji the units are 0 for "a" and 1
// and 2 for the pair, so location 2 splits the pair and adds nothing, while 3 follows it and adds
// a space. The same holds for "e" with its combining mark. Location 4 in "abc" is past the end and
// adds nothing.
TEST(PasteTests, LeadingSpaceFollowsTheCharacterBeforeTheSelection) {
  struct Row {
    const char* name;
    std::string value;
    long location;
    long length;
    std::string pasted;  // what Command-V pasted
  };
  const std::vector<Row> rows = {
      {"caret at 0", "abc", 0, 0, "hello"},
      {"after a letter", "abc", 3, 0, " hello"},
      {"after a space", "abc ", 4, 0, "hello"},
      {"after a line feed", "abc\n", 4, 0, "hello"},
      {"after CR LF", "abc\r\n", 5, 0, "hello"},
      {"after a line separator", "abc\u2028", 4, 0, "hello"},
      {"after a no-break space", "abc\u00a0", 4, 0, "hello"},
      {"empty field", "", 0, 0, "hello"},
      {"selection after a letter", "abc", 1, 2, " hello"},
      {"inside a surrogate pair", "a\U0001F600", 2, 0, "hello"},
      {"after a surrogate pair", "a\U0001F600", 3, 0, " hello"},
      {"inside a letter with a combining mark", "ae\u0301", 2, 0, "hello"},
      {"after a letter with a combining mark", "ae\u0301", 3, 0, " hello"},
      {"past the end", "abc", 4, 0, "hello"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json scenario = pasteScenario();
    notesField(scenario)["value"] = row.value;
    notesField(scenario)["attributes"]["AXSelectedTextRange"] = {{"location", row.location},
                                                                 {"length", row.length}};
    PasteRun run = paste(scenario, "com.example.notes", "hello");
    // The clipboard is cleared, then holds the text to paste while Command-V is posted.
    ASSERT_GE(run.pasteboards.size(), 2u);
    // Index 1 is the state while pasting; the last entry would be the user's restored clipboard
    // and say nothing about the space.
    EXPECT_EQ(run.pasteboards[1], textOnly(row.pasted));
    EXPECT_EQ(run.result.standardOutput, "auto-pasted\n");
  }
}

// Restoring nothing still has to clear the pasted text, so the last state is an empty list of
// items rather than "hello".
TEST(PasteTests, EmptyClipboardIsEmptyAgainAfterAnAutomaticPaste) {
  Json scenario = pasteScenario();
  scenario["desktop"].erase("pasteboard");
  PasteRun run = paste(scenario, "com.example.notes", "hello");
  EXPECT_EQ(run.result.standardOutput, "auto-pasted\n");
  ASSERT_FALSE(run.pasteboards.empty());
  EXPECT_EQ(run.pasteboards.back(), Json::array());
}

}  // namespace
