/*
 * Checks how HFTreeLister walks a repository listing: which pages it requests, which entries it
 * returns, and when it stops with a warning or fails the call. Most tests script pages by URL in
 * ScriptedPages and run them through the fixture's list(), which passes the scripted fetch to
 * listTree. Two tests use a real session against LoopbackHub instead, so requests and headers are
 * covered too. Results are compared together with the URLs fetched and the warnings logged. These
 * records grow over a test, so tests that list repeatedly clear them between runs where they
 * compare them.
 */
#include "Shared/Download/HFTreeLister.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Error.h"
#include "LoopbackHub.h"
#include "Logging/LogCapture.h"
#include "Networking/URLSession.h"
#include "ScopedEnvironment.h"
#include "Shared/AppLogger.h"
#include "Shared/Download/DownloadError.h"
#include "Shared/Download/HFClient.h"
#include "TemporaryDirectory.h"

namespace {

namespace HFTreeLister = sonarelle::HFTreeLister;
using platform::Data;
using platform::HTTPURLResponse;
using platform::URL;
using sonarelle::DownloadError;
using sonarelle::RemoteFile;
using sonarelle::testing::LoopbackHub;
using sonarelle::testing::ScopedEnvironment;

const std::string kBase = "https://hub.test";
// Scripted pages are looked up by exact text, so this must equal the URL the lister builds from
// REGISTRY_URL for repo o/n at main. A subfolder's listing is this plus "/" and its path.
const std::string kRoot = kBase + "/api/models/o/n/tree/main";

bool includeAll(const std::string&, bool) { return true; }

// A hub made of fixed pages, keyed by URL; it records what was fetched.
class ScriptedPages {
 public:
  struct Page {
    std::string body;
    std::string next;  // the Link target marked next, if any
    int status = 200;
  };

  // Adding a URL again replaces its page, which lets a test rescript the root between runs.
  void add(const std::string& url, std::string body, std::string next = "", int status = 200) {
    pages_[url] = Page{std::move(body), std::move(next), status};
  }

  // The returned function keeps a pointer to this object, so it must not outlive it. It sees pages
  // added later.
  HFTreeLister::Fetch fetch() {
    return [this](const URL& url) {
      // Recorded before the lookup, so an unscripted URL also shows up in the list. The
      // runtime_error that follows is not a DownloadError, so the tests' handlers for that type do
      // not mistake it for a refusal.
      fetched.push_back(url.absoluteString());
      auto found = pages_.find(url.absoluteString());
      if (found == pages_.end()) {
        throw std::runtime_error("unexpected fetch " + url.absoluteString());
      }
      std::vector<std::pair<std::string, std::string>> fields;
      // Without a Link header the lister sees the last page of a folder.
      if (!found->second.next.empty()) {
        fields.emplace_back("Link", "<" + found->second.next + ">; rel=\"next\"");
      }
      return std::pair{Data(found->second.body),
                       HTTPURLResponse(url, found->second.status, fields)};
    };
  }

  std::vector<std::string> fetched;

 private:
  std::map<std::string, Page> pages_;
};

// Gives each test its own environment, log capture and set of pages. Console mirroring is a
// process-wide setting: it is off while a test runs, and the destructor turns it on whatever it
// was before.
class HFTreeListerTests : public ::testing::Test {
 protected:
  HFTreeListerTests() {
    sonarelle::AppLogger::setMirrorsToConsole(false);
    environment.set("REGISTRY_URL", kBase);
  }
  ~HFTreeListerTests() override { sonarelle::AppLogger::setMirrorsToConsole(true); }

  std::vector<RemoteFile> list(const std::string& folder = "",
                               const HFTreeLister::Include& include = includeAll) {
    return HFTreeLister::listTree("o/n", "main", folder, include, pages.fetch());
  }

  // Keeps only the lister's own records, since the tests compare the whole list and messages from
  // other categories would break that. Records add up until capture.clear().
  std::vector<std::string> listerWarnings() const {
    std::vector<std::string> messages;
    for (const platform::LogRecord& record : capture.records()) {
      if (record.category == "HFTreeLister") messages.push_back(record.message);
    }
    return messages;
  }

  ScopedEnvironment environment;
  platform::LogCapture capture;
  ScriptedPages pages;
};

TEST_F(HFTreeListerTests, ListsTheLoopbackHubPageByPageDepthFirstWithContentIDs) {
  platform::testing::TemporaryDirectory root;
  auto write = [&](const std::string& relative, const std::string& content) {
    std::filesystem::create_directories((root / "o/n" / relative).parent_path());
    std::ofstream(root / "o/n" / relative, std::ios::binary) << content;
  };
  const std::string large(2048, 'L');
  write("a.txt", "alpha");
  write("b.txt", "beta");
  write("d/x.bin", large);
  write("d/e/y.txt", "why");
  write("z.txt", "zed");
  // With two entries a page, the root's a.txt, b.txt, d and z.txt need two pages, while d, holding
  // e and x.bin, fits in one. The 2048-byte file lies above the threshold of 1024 and so gets an
  // LFS SHA-256; the small ones get git blob hashes.
  LoopbackHub hub(root.path(), {.pageSize = 2, .lfsThreshold = 1024});
  environment.set("REGISTRY_URL", hub.baseURL());
  environment.set("HF_TOKEN", "tok");

  std::vector<std::string> seen;
  auto files = HFTreeLister::listTree(
      "o/n", "main", "",
      [&](const std::string& path, bool isDirectory) {
        seen.push_back(path + (isDirectory ? "/" : ""));
        return true;
      },
      HFTreeLister::fetch(
          platform::URLSession::make(platform::URLSessionConfiguration::default_())));

  using ID = RemoteFile::ContentID;
  EXPECT_EQ(files, (std::vector<RemoteFile>{
                       {"a.txt", 5, ID::gitBlobSHA1(LoopbackHub::gitBlobSHA1("alpha"))},
                       {"b.txt", 4, ID::gitBlobSHA1(LoopbackHub::gitBlobSHA1("beta"))},
                       {"d/e/y.txt", 3, ID::gitBlobSHA1(LoopbackHub::gitBlobSHA1("why"))},
                       {"d/x.bin", 2048, ID::lfsSHA256(LoopbackHub::sha256(large))},
                       {"z.txt", 3, ID::gitBlobSHA1(LoopbackHub::gitBlobSHA1("zed"))},
                   }));
  // The filter sees a folder before its contents, and z.txt only after all of d, although d and
  // z.txt came on the same page.
  EXPECT_EQ(seen, (std::vector<std::string>{"a.txt", "b.txt", "d/", "d/e/", "d/e/y.txt",
                                            "d/x.bin", "z.txt"}));
  std::vector<LoopbackHub::Request> requests = hub.requests();
  std::vector<std::string> asked;
  for (const auto& request : requests) {
    asked.push_back(request.path + (request.query.empty() ? "" : "?" + request.query));
  }
  const std::string rootPath = LoopbackHub::listingPath("o/n", "main");
  // Both pages of the root are requested before the first request for d: a folder's pages are
  // gathered first, then its subfolders are entered.
  EXPECT_EQ(asked, (std::vector<std::string>{rootPath, rootPath + "?cursor=2", rootPath + "/d",
                                             rootPath + "/d/e"}));
  // The token goes out with later pages and subfolders, not just with the first request.
  for (const auto& request : requests) EXPECT_EQ(request.headers.at("authorization"), "Bearer tok");
}

TEST_F(HFTreeListerTests, FollowsPagesUntilAPageRepeats) {
  // The root points to cursor=2, which points back to the root. The repeat is noticed before a
  // third fetch, and the entries of both pages are kept.
  pages.add(kRoot, R"([{"type":"file","path":"a","size":1}])", kRoot + "?cursor=2");
  pages.add(kRoot + "?cursor=2", R"([{"type":"file","path":"b","size":2}])", kRoot);
  std::vector<RemoteFile> files = list();
  EXPECT_EQ(files, (std::vector<RemoteFile>{{"a", 1, std::nullopt}, {"b", 2, std::nullopt}}));
  EXPECT_EQ(pages.fetched.size(), 2u);
  EXPECT_EQ(listerWarnings(), (std::vector<std::string>{"Pagination cursor for repo root repeats " +
                                                         kRoot + "; stopping after 2 page(s)."}));

  pages.fetched.clear();
  // The root now has no next page, so the cursor page is still scripted but not reached. An empty
  // listing is a valid result, not an error.
  pages.add(kRoot, "[]");
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(pages.fetched.size(), 1u);
}

TEST_F(HFTreeListerTests, ReadsSizesAndContentIDsTheWayTheHubWritesThem) {
  // An entry marked lfs but lacking its oid gets no content ID; the blob oid is not used in its
  // place. Sizes that are not whole numbers, 12.5 and "12", become -1. Entries with no path, no
  // type or another type are passed over without an error.
  pages.add(kRoot + "/f", R"([
    {"type":"file","path":"f/lfs","size":10,"oid":"blob1","lfs":{"oid":"sha256a","size":10}},
    {"type":"file","path":"f/lfsWithoutOid","size":10,"oid":"blob2","lfs":{"size":10}},
    {"type":"file","path":"f/blob","size":12,"oid":"blob3"},
    {"type":"file","path":"f/fraction","size":12.5},
    {"type":"file","path":"f/text","size":"12"},
    {"type":"file","size":1},
    {"type":"symlink","path":"f/link"},
    {"path":"f/untyped"},
    {"type":"file","path":"f/rejected","size":1}
  ])");
  std::vector<std::string> offered;
  std::vector<RemoteFile> files = list("f", [&](const std::string& path, bool) {
    offered.push_back(path);
    return path != "f/rejected";
  });
  using ID = RemoteFile::ContentID;
  EXPECT_EQ(files, (std::vector<RemoteFile>{{"f/lfs", 10, ID::lfsSHA256("sha256a")},
                                            {"f/lfsWithoutOid", 10, std::nullopt},
                                            {"f/blob", 12, ID::gitBlobSHA1("blob3")},
                                            {"f/fraction", -1, std::nullopt},
                                            {"f/text", -1, std::nullopt}}));
  // The five files returned plus f/rejected. The three entries passed over never reach the filter.
  EXPECT_EQ(offered.size(), 6u);
}

TEST_F(HFTreeListerTests, AdmittedFoldersStandAtTheirPlaceAndRejectedOnesCostNoRequest) {
  // The files have no size here, so the test compares paths only. No page is scripted for skip, so
  // a request for it would throw.
  pages.add(kRoot, R"([{"type":"file","path":"a"},{"type":"directory","path":"d"},
                        {"type":"directory","path":"skip"},{"type":"file","path":"b"}])");
  pages.add(kRoot + "/d", R"([{"type":"file","path":"d/x"}])");
  std::vector<RemoteFile> files =
      list("", [](const std::string& path, bool) { return path != "skip"; });
  std::vector<std::string> paths;
  for (const RemoteFile& file : files) paths.push_back(file.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "d/x", "b"}));
  EXPECT_EQ(pages.fetched, (std::vector<std::string>{kRoot, kRoot + "/d"}));
}

TEST_F(HFTreeListerTests, AnswersThatAreNotAListingFailTheWholeCall) {
  // Scripts one page, lists it and turns the outcome into text: the DownloadError's description,
  // the domain and code of a platform error, or "listed".
  auto failureOf = [&](ScriptedPages::Page page, const std::string& folder) -> std::string {
    pages.add(folder.empty() ? kRoot : kRoot + "/" + folder, page.body, page.next, page.status);
    try {
      list(folder);
    } catch (const DownloadError& error) {
      return error.errorDescription();
    } catch (const platform::Error& error) {
      return error.domain() + " " + std::to_string(error.code());
    }
    return "listed";
  };
  // The status is judged before the body: this HTML page is reported as a rate limit, not as HTML.
  EXPECT_EQ(failureOf({"<html>busy</html>", "", 503}, ""),
            "Hugging Face rate limit encountered: Rate limited while listing files (HTTP 503)");
  EXPECT_EQ(failureOf({"[]", "", 429}, "d"),
            "Hugging Face rate limit encountered: Rate limited while listing files in d (HTTP "
            "429)");
  // The two spaces after "for" are right: the root's path is empty.
  EXPECT_EQ(failureOf({"<!doctype html><p>x</p>", "", 200}, ""),
            "HuggingFace returned HTML instead of JSON for  (rate limit or server issue): "
            "<!doctype html><p>x</p>");
  EXPECT_EQ(failureOf({R"({"error":"Repository not found"})", "", 200}, ""),
            "Received an invalid response from Hugging Face.");
  // One entry that is not an object fails the call, although the entry before it is good.
  EXPECT_EQ(failureOf({R"([{"type":"file","path":"a"}, 3])", "", 200}, ""),
            "Received an invalid response from Hugging Face.");
  EXPECT_EQ(failureOf({"not json", "", 200}, ""),
            std::string(platform::kCocoaErrorDomain) + " 3840");
  // The number is too large for a double, so it fails as a JSON parsing error, with the same code
  // as text that is not JSON, instead of becoming a size of -1.
  EXPECT_EQ(failureOf({R"([{"type":"file","path":"a","size":21E9023255552}])", "", 200}, ""),
            std::string(platform::kCocoaErrorDomain) + " 3840");
  // A 404 does not fail the call by itself; the body is a valid listing and is accepted.
  EXPECT_EQ(failureOf({R"([{"type":"file","path":"a"}])", "", 404}, ""), "listed");
}

TEST_F(HFTreeListerTests, EntryPathsMustLieStrictlyInsideTheFolderListed) {
  // The NUL path needs the explicit length 5, or the string would end at "d/x". "dx/y" begins with
  // the folder's name but not with "d/". An empty path is an error, unlike a missing one, which is
  // passed over.
  const std::vector<std::string> outside = {
      "/etc/passwd", "d//x", "d/./x", "d/../x", "d/x/..", "d\\x", std::string("d/x\0y", 5),
      "d/", "d", "other/x", "dx/y", "",
  };
  for (const std::string& path : outside) {
    SCOPED_TRACE(path);
    for (const char* type : {"file", "directory"}) {
      pages.add(kRoot + "/d", nlohmann::json::array({{{"type", type}, {"path", path}}}).dump());
      bool offered = false;
      try {
        // The assignment both notes the call and admits the entry. As offered must stay false, the
        // path has to be checked before the filter sees it.
        list("d", [&](const std::string&, bool) { return offered = true; });
        ADD_FAILURE() << type << " accepted";
      } catch (const DownloadError& error) {
        EXPECT_EQ(error.kind(), DownloadError::Kind::invalidResponse);
      }
      EXPECT_FALSE(offered);
    }
  }
}

TEST_F(HFTreeListerTests, NextPagesOnAnotherOriginAreNotFollowed) {
  // These differ from the hub in host, scheme and port in turn. The last is relative and names no
  // host, and as the target is not resolved, it counts as elsewhere too.
  const std::vector<std::string> elsewhere = {
      "https://evil.test/api/models/o/n/tree/main?cursor=2",
      "http://hub.test/api/models/o/n/tree/main?cursor=2",
      "https://hub.test:8443/api/models/o/n/tree/main?cursor=2",
      "/api/models/o/n/tree/main?cursor=2",
  };
  for (const std::string& next : elsewhere) {
    SCOPED_TRACE(next);
    // Warnings and fetches are compared as whole lists, so what the previous row left must go
    // first.
    capture.clear();
    pages.fetched.clear();
    pages.add(kRoot, R"([{"type":"file","path":"a"}])", next);
    // Stopping here is not a failure: the entries read so far are returned and a warning is
    // logged.
    EXPECT_EQ(list().size(), 1u);
    EXPECT_EQ(pages.fetched, (std::vector<std::string>{kRoot}));
    EXPECT_EQ(listerWarnings(),
              (std::vector<std::string>{"Pagination cursor for repo root leaves the hub for " +
                                        next + "; stopping after 1 page(s)."}));
  }
  // The same origin written differently is followed.
  pages.fetched.clear();
  // Letter case in scheme and host is ignored, and 443 is the default port of https, so this is
  // the same origin. The URL is fetched as written, so the page is scripted under that spelling.
  pages.add(kRoot, R"([])", "HTTPS://HUB.test:443/api/models/o/n/tree/main?cursor=2");
  pages.add("HTTPS://HUB.test:443/api/models/o/n/tree/main?cursor=2", "[]");
  list();
  EXPECT_EQ(pages.fetched.size(), 2u);
}

TEST_F(HFTreeListerTests, AHubWhoseFoldersNestWithoutEndIsRefusedAtDepth64) {
  // Folder "a/…/a" of n names holds folder "a/…/a" of n + 1, down to 10,000 deep.
  platform::testing::TemporaryDirectory root;
  LoopbackHub hub(root.path());
  const std::string rootPath = LoopbackHub::listingPath("o/n", "main");
  hub.setResponder([rootPath](const LoopbackHub::Request& request) {
    std::optional<LoopbackHub::Reply> reply;
    // An empty reply leaves requests outside the listing to the hub itself.
    if (!request.path.starts_with(rootPath)) return reply;
    // For the root, rootPath.size() + 1 is one past the end of the path and substr would throw;
    // the minimum makes it an empty folder instead.
    const std::string folder = request.path.substr(std::min(request.path.size(), rootPath.size() + 1));
    // Each name is one character, so n names and n - 1 slashes make 2n - 1: "a/a/a" has 5
    // characters, and (5 + 1) / 2 gives 3.
    const std::size_t depth = folder.empty() ? 0 : (folder.size() + 1) / 2;
    reply = LoopbackHub::Reply{};
    reply->body = depth == 10'000 ? "[]"
                                  : nlohmann::json::array({{{"type", "directory"},
                                                            {"path", folder.empty() ? "a" : folder + "/a"}}})
                                        .dump();
    return reply;
  });
  environment.set("REGISTRY_URL", hub.baseURL());
  try {
    HFTreeLister::listTree("o/n", "main", "", includeAll,
                           HFTreeLister::fetch(platform::URLSession::make(
                               platform::URLSessionConfiguration::default_())));
    ADD_FAILURE() << "listed";
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.errorDescription(), "Received an invalid response from Hugging Face.");
  }
  EXPECT_EQ(hub.requests().size(), 65u);  // the root and 64 folders below it
  // One name plus 64 more make 65: the first folder beyond the limit, named in the warning but
  // never requested.
  std::string deepest = "a";
  for (int i = 0; i < 64; ++i) deepest += "/a";
  EXPECT_EQ(listerWarnings(), (std::vector<std::string>{"Listing of o/n nests folders more than 64 "
                                                        "deep at " + deepest + "; refusing it."}));
}

TEST_F(HFTreeListerTests, EndlessPagesAndHugeListingsAreRefused) {
  struct Case {
    const char* name;
    std::function<std::string(int page)> body;
    std::size_t fetches;
    std::string warning;
  };
  std::string million = "[";
  // Makes 1,000,001 empty objects, one over the limit. They have no type or path and would add no
  // file, so the limit counts raw entries, not results.
  for (int i = 0; i < 1'000'001; ++i) million += i == 0 ? "{}" : ",{}";
  million += "]";
  const Case cases[] = {
      {"a new next page every time", [](int) { return std::string("[]"); }, 10'000,
       "Listing of o/n takes more than 10000 pages; refusing it."},
      {"more than a million entries", [&](int page) { return page == 0 ? million : "[]"; }, 1,
       "Listing of o/n holds more than 1000000 entries; refusing it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    std::size_t fetches = 0;
    const HFTreeLister::Fetch endless = [&](const URL& url) {
      // Uses the count before the next line raises it: the first call names cursor=1, the second
      // cursor=2. As no cursor returns, the check for repeated pages cannot end the run before the
      // limit does.
      const std::string next = kRoot + "?cursor=" + std::to_string(fetches + 1);
      const std::string body = c.body(static_cast<int>(fetches++));
      return std::pair{Data(body), HTTPURLResponse(url, 200, {{"Link", "<" + next + ">; rel=\"next\""}})};
    };
    try {
      HFTreeLister::listTree("o/n", "main", "", includeAll, endless);
      ADD_FAILURE() << "listed";
    } catch (const DownloadError& error) {
      EXPECT_EQ(error.kind(), DownloadError::Kind::invalidResponse);
    }
    EXPECT_EQ(fetches, c.fetches);
    // Unlike a repeated or foreign cursor, which keeps the files found so far, passing a limit
    // logs a warning and throws.
    EXPECT_EQ(listerWarnings(), std::vector<std::string>{c.warning});
  }
}

TEST_F(HFTreeListerTests, TheStandardFetchIsRefusedInOfflineMode) {
  // The switch is process-wide, so it must be off again before other tests run. ADD_FAILURE and
  // EXPECT_EQ do not leave the function, so a failed check still reaches the reset at the end.
  sonarelle::HFClient::setOfflineMode(true);
  try {
    HFTreeLister::listTree("o/n", "main", "d", includeAll,
                           HFTreeLister::fetch(sonarelle::HFClient::session()));
    ADD_FAILURE() << "fetched while offline";
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.kind(), DownloadError::Kind::networkDisabled);
    // The operation names the listing by its path alone, without scheme and host, and includes the
    // folder asked for.
    EXPECT_EQ(error.operation(), "listTree(/api/models/o/n/tree/main/d)");
  }
  sonarelle::HFClient::setOfflineMode(false);
}

}  // namespace
