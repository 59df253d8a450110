/*
 * Pins down how HFClient builds requests and reads hub answers, with hand-made responses and
 * bodies in place of a network. The header tests wrap their fields with responseWith and pass the
 * result to the function under test, and the body guards get raw bytes. Most tests walk a table of
 * rows, where nullopt stands for a missing input or for no result. Process-wide state matters
 * here: the token comes from environment variables, the retry date is measured against the default
 * clock, and the last test reads a shared session and switch.
 */
#include "Shared/Download/HFClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Concurrency/VirtualClock.h"
#include "Foundation/DateFormatter.h"
#include "Networking/URLSession.h"
#include "ScopedEnvironment.h"
#include "Shared/Download/DownloadError.h"

namespace {

namespace HFClient = sonarelle::HFClient;
using platform::Data;
using platform::HTTPURLResponse;
using platform::URL;
using sonarelle::DownloadError;
using sonarelle::testing::ScopedEnvironment;

HTTPURLResponse responseWith(std::vector<std::pair<std::string, std::string>> fields) {
  return HTTPURLResponse(*URL::fromString("https://hub.test/api/models/o/n/tree/main"), 200,
                         std::move(fields));
}

TEST(HFClientTests, TokenComesFromTheFirstVariableSetEvenWhenEmpty) {
  struct Case {
    std::optional<std::string> hf, hub, api;
    std::optional<std::string> expectedAuthorization;
  };
  // The first variable that is set wins, even if it is empty: with HF_TOKEN "" and
  // HUGGING_FACE_HUB_TOKEN "b" the header is "Bearer " with nothing after the space, not "Bearer
  // b".
  const std::vector<Case> cases = {
      {"a", "b", "c", "Bearer a"},
      {std::nullopt, "b", "c", "Bearer b"},
      {std::nullopt, std::nullopt, "c", "Bearer c"},
      {"", "b", std::nullopt, "Bearer "},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.expectedAuthorization.value_or("none"));
    ScopedEnvironment environment;
    // All three variables are set for each row, so no row depends on tokens in the developer's own
    // environment or on the row before.
    environment.set("HF_TOKEN", row.hf);
    environment.set("HUGGING_FACE_HUB_TOKEN", row.hub);
    environment.set("HUGGINGFACEHUB_API_TOKEN", row.api);
    platform::URLRequest request =
        HFClient::authorizedRequest(*URL::fromString("https://hub.test/x"), 1800);
    EXPECT_EQ(request.value("Authorization"), row.expectedAuthorization);
    // The count shows that the token header is the only one added, and that without a token the
    // header is absent rather than blank.
    EXPECT_EQ(request.allHTTPHeaderFields().size(), row.expectedAuthorization ? 1u : 0u);
    EXPECT_EQ(request.timeoutInterval(), 1800);
  }
}

TEST(HFClientTests, NextPageIsTheLinkEntryWhoseRelListsNext) {
  struct Case {
    const char* name;
    std::optional<std::string> link;
    std::optional<std::string> expected;
  };
  // The name rel and its value match in any letter case, while the target keeps its own, as /P2
  // shows. White space is accepted after the equals sign but not before it. A relative target
  // comes back as written, not resolved against the response's URL.
  const std::vector<Case> cases = {
      {"only entry", "<https://hub.test/p2>; rel=\"next\"", "https://hub.test/p2"},
      {"after another entry",
       "<https://hub.test/p0>; rel=\"prev\", <https://hub.test/p2>; rel=next",
       "https://hub.test/p2"},
      {"first of two", "<https://hub.test/p2>; rel=\"next\", <https://hub.test/p9>; rel=\"last\"",
       "https://hub.test/p2"},
      {"any case", "<https://hub.test/P2>; REL=\"Next\"", "https://hub.test/P2"},
      {"several relations", "<https://hub.test/p2>; rel=\"prefetch next\"", "https://hub.test/p2"},
      {"spaces and tabs around", "<https://hub.test/p2>; rel= \t\"next\" ; title=x",
       "https://hub.test/p2"},
      {"spaces around the equals sign", "<https://hub.test/p2>; rel = \"next\"", std::nullopt},
      {"no next", "<https://hub.test/p0>; rel=\"prev\"", std::nullopt},
      {"relative target kept", "</api/models/o/n/tree/main?cursor=2>; rel=\"next\"",
       "/api/models/o/n/tree/main?cursor=2"},
      {"unparsable target", "<https://hub.test/a b>; rel=\"next\"", std::nullopt},
      {"unclosed target", "<https://hub.test/p2; rel=\"next\"", std::nullopt},
      {"no header", std::nullopt, std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<std::pair<std::string, std::string>> fields;
    if (row.link) fields.emplace_back("Link", *row.link);
    std::optional<URL> next = HFClient::nextPageURL(responseWith(fields));
    EXPECT_EQ(next ? std::optional(next->absoluteString()) : std::nullopt, row.expected);
  }
}

TEST(HFClientTests, RetryAfterIsANumberOrAnHTTPDateAndNeverNegative) {
  auto clock = std::make_shared<platform::VirtualClock>();
  // Freezes the default clock, so that the time read below and the time retryAfter reads agree.
  // With a running clock dateIn(10) could give slightly less than 10.
  platform::Clock::ProcessDefaultOverride override(clock);
  platform::DateFormatter formatter;
  formatter.setDateFormat("EEE, dd MMM yyyy HH:mm:ss zzz");
  formatter.setLocaleIdentifier("en_US_POSIX");
  formatter.setTimeZoneIdentifier("GMT");
  double now = std::chrono::duration<double>(clock->wallNow().time_since_epoch()).count();
  auto dateIn = [&](double seconds) {
    return formatter.stringFromDate(platform::Date::fromTimeIntervalSince1970(now + seconds));
  };

  struct Case {
    std::optional<std::string> value;
    std::optional<double> expected;
  };
  // Nullopt means no usable value, which differs from 0. Negative numbers, nan and past dates
  // become 0, but a number with a space on either side is refused.
  const std::vector<Case> cases = {
      {"120", 120.0},       {"1.5", 1.5},          {"-5", 0.0},
      {"nan", 0.0},         {" 5", std::nullopt},  {"5 ", std::nullopt},
      {"", std::nullopt},   {"soon", std::nullopt}, {dateIn(10), 10.0},
      {dateIn(-60), 0.0},   {std::nullopt, std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.value.value_or("none"));
    std::vector<std::pair<std::string, std::string>> fields;
    if (row.value) fields.emplace_back("Retry-After", *row.value);
    EXPECT_EQ(HFClient::retryAfter(responseWith(fields)), row.expected);
  }
}

TEST(HFClientTests, HTMLAndJSONGuardsLookAtTheFirst512Bytes) {
  std::string longTag = "<" + std::string(300, 'a');
  // A multi-byte character cut at byte 512.
  std::string cutHTML = "<!DOCTYPE html>" + std::string(496, ' ') + "\xC3\xA9";
  // The six bytes before the x's and the 505 x's make 511, so \xC3 is byte 512 and \xA9 falls
  // outside the window. The HTML body does the same with 15 + 496.
  std::string cutOther = "{\"a\":\"" + std::string(505, 'x') + "\xC3\xA9";
  struct Case {
    const char* name;
    std::string body;
    bool looksLikeHTML;
    std::optional<std::string> rejectedSnippet;
  };
  // The JSON guard is stricter than looksLikeHTML: <Error> is not taken for HTML, yet it is
  // rejected as JSON. Snippets lose leading white space and stop at 100 characters. HTML cut
  // inside a character is still recognised, but its snippet is empty.
  const std::vector<Case> cases = {
      {"doctype after white space", " \n\t<!DOCTYPE HTML><html>", true,
       "<!DOCTYPE HTML><html>"},
      {"html tag", "<HTML lang=en>", true, "<HTML lang=en>"},
      {"xml", "<?xml version=\"1.0\"?><Error/>", true, "<?xml version=\"1.0\"?><Error/>"},
      {"any other tag", "<Error>denied</Error>", false, "<Error>denied</Error>"},
      {"long tag cut to 100 characters", longTag, false, longTag.substr(0, 100)},
      {"array", "[{\"path\":\"a\"}]", false, std::nullopt},
      {"object", "  {\"error\":\"x\"}", false, std::nullopt},
      {"html cut mid-character", cutHTML, true, ""},
      {"json cut mid-character", cutOther, false, std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Data body(row.body);
    EXPECT_EQ(HFClient::looksLikeHTML(body), row.looksLikeHTML);
    try {
      HFClient::validateJSONResponse(body, "folder");
      // Reached only if validation did not throw, so a row that expects a rejection fails here.
      EXPECT_FALSE(row.rejectedSnippet);
    } catch (const DownloadError& error) {
      ASSERT_TRUE(row.rejectedSnippet);
      EXPECT_EQ(error.kind(), DownloadError::Kind::htmlErrorResponse);
      EXPECT_EQ(error.path(), "folder");
      EXPECT_EQ(error.snippet(), *row.rejectedSnippet);
    }
  }
}

TEST(HFClientTests, TheSharedSessionIsMadeOnceAndTheOfflineSwitchStartsOff) {
  // Holds only if no earlier test in the process has left the switch on; the lister's offline test
  // turns it off again at its end.
  EXPECT_FALSE(HFClient::offlineMode());
  EXPECT_EQ(HFClient::session().get(), HFClient::session().get());
  EXPECT_TRUE(HFClient::session()->delegateQueue() == nullptr);
}

}  // namespace
