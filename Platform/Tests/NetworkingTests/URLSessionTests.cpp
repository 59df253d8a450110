/*
 * Exercises the blocking calls of URLSession, data() and download(), against loopback servers. The
 * fixture's routes each provoke one behaviour, such as a redirect, a broken body or silence, and
 * the tests compare the returned body and response or the code of the thrown error. urlErrorCode()
 * turns a throwing call into a value that can be compared. Two tests change environment variables
 * of the whole process and put them back at their end, so they must not run alongside other tests
 * in the same process.
 */
#include "Networking/URLSession.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Concurrency/Task.h"
#include "Foundation/Data.h"
#include "Foundation/Environment.h"
#include "Foundation/Error.h"
#include "Foundation/FileManager.h"
#include "LoopbackServer.h"

namespace {

using namespace std::chrono_literals;
using platform::URL;
using platform::URLRequest;
using platform::URLSession;
using platform::URLSessionConfiguration;
using platform::testing::LoopbackServer;

// The URL must parse, because the result is dereferenced without a check.
URLRequest requestFor(const std::string& url, double timeout = 10) {
  return URLRequest(*URL::fromString(url), timeout);
}

// The URL-loading code `body` fails with; nothing when it does not fail that way.
std::optional<long> urlErrorCode(const std::function<void()>& body) {
  try {
    body();
  } catch (const platform::Error& error) {
    // An error from another domain also ends in nullopt, so a comparison with an expected code
    // fails instead of matching a number that means something else. Exceptions of other types pass
    // through to the test.
    if (error.domain() == platform::kURLErrorDomain) return error.code();
  }
  return std::nullopt;
}

class URLSessionTests : public ::testing::Test {
 protected:
  void SetUp() override {
    httplib::Server& server = loopback.server();
    server.Get("/hello", [](const httplib::Request&, httplib::Response& response) {
      response.set_header("X-Test", "a");
      response.set_content("hello world", "text/plain");
    });
    server.Get("/echo-auth", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(request.has_header("Authorization")
                               ? request.get_header_value("Authorization")
                               : "<none>",
                           "text/plain");
    });
    server.Get("/redirect/same", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("/echo-auth", 302);
    });
    server.Get("/redirect/other", [this](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("http://localhost:" + std::to_string(loopback.port()) + "/echo-auth",
                            307);
    });
    server.Get("/redirect/loop", [](const httplib::Request&, httplib::Response& response) {
      // Points at itself, so the redirects end only when the client gives up.
      response.set_redirect("/redirect/loop", 302);
    });
    server.Get("/missing", [](const httplib::Request&, httplib::Response& response) {
      response.status = 404;
      response.set_content("{\"error\":\"no\"}", "application/json");
    });
    // Promises 1000 bytes, sends 100 and closes the connection.
    server.Get("/drop", [](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(
          1000, "application/octet-stream",
          [](size_t offset, size_t, httplib::DataSink& sink) {
            // The first call has offset 0 and sends 100 bytes; the next one has offset 100 and
            // returns false, which aborts the response. The client is left with 100 of the 1000
            // bytes that Content-Length announced.
            if (offset > 0) return false;
            std::string piece(100, 'x');
            sink.write(piece.data(), piece.size());
            return true;
          });
    });
    // Answers only when the server stops.
    server.Get("/silent", [this](const httplib::Request&, httplib::Response& response) {
      // Uses pause() instead of a plain sleep so that the handler returns as soon as the server
      // stops; otherwise the fixture's teardown would wait out the 60 seconds.
      loopback.pause(60s);
      response.set_content("late", "text/plain");
    });
    // One byte now and then, for as long as the client listens.
    server.Get("/trickle", [this](const httplib::Request&, httplib::Response& response) {
      // Tells the test that the request has reached the server, so a cancellation after this point
      // meets a transfer under way.
      trickleStarted = true;
      response.set_chunked_content_provider(
          "application/octet-stream", [this](size_t, httplib::DataSink& sink) {
            if (!loopback.pause(20ms)) return false;
            return sink.write("x", 1);
          });
    });
    loopback.start();
  }

  // Usable once SetUp() has started the server, because the port is not known earlier.
  std::string url(const std::string& path) const { return loopback.baseURL() + path; }

  // Declared before the session because members are destroyed in reverse order: the session goes
  // first, while the server it talks to still exists.
  LoopbackServer loopback;
  std::atomic<bool> trickleStarted{false};
  std::shared_ptr<URLSession> session = URLSession::make(URLSessionConfiguration::default_());
};

TEST_F(URLSessionTests, DataReturnsTheBodyAndResponseOfAnyStatus) {
  auto [body, response] = session->data(requestFor(url("/hello")));
  EXPECT_EQ(body.view(), "hello world");
  EXPECT_EQ(response.statusCode(), 200);
  EXPECT_EQ(response.value("x-test"), "a");
  // The length of "hello world" in bytes, taken from the Content-Length that the server sets for
  // fixed content.
  EXPECT_EQ(response.expectedContentLength(), 11);

  // A 404 is an answer, not a transport failure, so data() returns it with its body instead of
  // throwing.
  auto [missingBody, missing] = session->data(requestFor(url("/missing")));
  EXPECT_EQ(missing.statusCode(), 404);
  EXPECT_EQ(missingBody.view(), "{\"error\":\"no\"}");
}

TEST_F(URLSessionTests, RedirectsAreFollowedAndAuthorizationStaysWithTheRequestsOrigin) {
  struct Case {
    const char* path;
    std::string finalURL;
    const char* authorizationSeen;
  };
  // Both paths end at /echo-auth, so the body is the Authorization header as the last hop saw it.
  // With the same host the token is still there; after the move to localhost it must be gone,
  // although the redirect itself is followed.
  const std::vector<Case> cases = {
      {"/redirect/same", url("/echo-auth"), "Bearer secret"},
      {"/redirect/other", "http://localhost:" + std::to_string(loopback.port()) + "/echo-auth",
       "<none>"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.path);
    URLRequest request = requestFor(url(row.path));
    request.setValue("Bearer secret", "Authorization");
    auto [body, response] = session->data(request);
    EXPECT_EQ(response.statusCode(), 200);
    EXPECT_EQ(response.url().absoluteString(), row.finalURL);
    EXPECT_EQ(body.view(), row.authorizationSeen);
  }
  EXPECT_EQ(urlErrorCode([&] { session->data(requestFor(url("/redirect/loop"))); }),
            platform::URLError::httpTooManyRedirects);
}

TEST_F(URLSessionTests, TransportFailuresThrowURLLoadingErrors) {
  // Starting and stopping a server yields a port that was valid a moment ago and now has no
  // listener, so connecting to it is refused. A fixed port number might be in use on some machine.
  LoopbackServer closed;
  closed.start();
  std::string closedURL = closed.baseURL() + "/";
  closed.stop();

  struct Case {
    const char* name;
    std::string url;
    double timeout;
    long expected;
  };
  // The short timeout of 0.2 belongs to /silent, which sends nothing while the server runs. The
  // other rows keep 10, so that they fail for their own reason and not by running out of time.
  const std::vector<Case> cases = {
      {"nothing listens", closedURL, 10, platform::URLError::cannotConnectToHost},
      {"connection closed mid-body", url("/drop"), 10, platform::URLError::networkConnectionLost},
      {"idle past the timeout", url("/silent"), 0.2, platform::URLError::timedOut},
      {"not HTTP", "ftp://127.0.0.1/file", 10, platform::URLError::unsupportedURL},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(urlErrorCode([&] { session->data(requestFor(row.url, row.timeout)); }),
              row.expected);
  }
}

TEST_F(URLSessionTests, CancellingTheCallingTaskStopsATransferInProgress) {
  // Written by the task and read here only after value() has returned, so it needs no lock.
  std::optional<long> code;
  platform::Task task(
      [&] { code = urlErrorCode([&] { session->data(requestFor(url("/trickle"))); }); });
  for (int i = 0; i < 3000 && !trickleStarted; ++i) std::this_thread::sleep_for(10ms);
  // The loop above waits at most 3000 × 10 ms, about 30 seconds. Cancelling before the server has
  // seen the request would test a task that has not begun its transfer.
  ASSERT_TRUE(trickleStarted);
  task.cancel();
  task.value();
  EXPECT_EQ(code, platform::URLError::cancelled);
}

TEST_F(URLSessionTests, ProxiesComeFromTheConfigurationAloneNeverFromTheEnvironment) {
  LoopbackServer proxy;
  // A client sends a proxy the full URL as the request target, not just the path, so the pattern
  // has to match anything. Echoing the target proves that the request came in proxy form.
  proxy.server().Get(".*", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content("via proxy " + request.target, "text/plain");
  });
  proxy.start();

  // A dead proxy in every variable libcurl would read by itself.
  const std::vector<std::string> variables = {"http_proxy", "HTTPS_PROXY", "https_proxy",
                                              "ALL_PROXY", "all_proxy"};
  // An empty optional records that the variable was not set, which lets the end of the test unset
  // it again instead of leaving it with an empty value.
  std::vector<std::optional<std::string>> saved;
  for (const std::string& name : variables) {
    saved.push_back(platform::environmentValue(name));
    platform::setEnvironmentValue(name, "http://127.0.0.1:1");
  }
  // If the variables had any effect, this request would go to the dead proxy and fail.
  auto [direct, directResponse] = session->data(requestFor(url("/hello")));
  EXPECT_EQ(direct.view(), "hello world");

  URLSessionConfiguration configuration;
  configuration.connectionProxyDictionary = platform::ConnectionProxyDictionary{
      {platform::kCFNetworkProxiesHTTPEnable, true},
      {platform::kCFNetworkProxiesHTTPProxy, std::string("127.0.0.1")},
      {platform::kCFNetworkProxiesHTTPPort, proxy.port()},
  };
  auto proxied = URLSession::make(configuration);
  // Names under .invalid are reserved and do not resolve, so an answer can only come through the
  // proxy, which gets the host name without looking it up.
  auto [body, response] = proxied->data(requestFor("http://hub.example.invalid/file?x=1"));
  EXPECT_EQ(body.view(), "via proxy http://hub.example.invalid/file?x=1");

  for (size_t i = 0; i < variables.size(); ++i) {
    if (saved[i]) {
      platform::setEnvironmentValue(variables[i], *saved[i]);
    } else {
      platform::unsetEnvironmentValue(variables[i]);
    }
  }
}

TEST_F(URLSessionTests, DownloadLeavesTheBodyInATemporaryFileAndRemovesItOnFailure) {
  // mkdtemp() writes the final name over the X characters, so the pattern has to be a mutable
  // string. A fresh directory starts empty, which the last check relies on.
  std::string pattern = (std::filesystem::temp_directory_path() / "networking-XXXXXX").string();
  std::filesystem::path directory = ::mkdtemp(pattern.data());
  std::optional<std::string> savedTMPDIR = platform::environmentValue("TMPDIR");
  // Sends the downloads to the private directory, where files of other programs cannot disturb the
  // checks.
  platform::setEnvironmentValue("TMPDIR", directory.string());

  auto [file, response] = session->download(requestFor(url("/hello")));
  EXPECT_EQ(response.statusCode(), 200);
  EXPECT_EQ(file.path(), (directory / file.lastPathComponent()).string());
  EXPECT_EQ(platform::Data::contentsOf(file.path()).view(), "hello world");
  // The caller owns the downloaded file. It is removed here so that anything found in the
  // directory later must come from the failed download below.
  platform::FileManager::removeItem(file.path());

  EXPECT_EQ(urlErrorCode([&] { session->download(requestFor(url("/drop"))); }),
            platform::URLError::networkConnectionLost);
  // The broken transfer had already delivered 100 bytes, so a partial file may have been started
  // and must be gone again.
  EXPECT_TRUE(std::filesystem::is_empty(directory));

  // TMPDIR is restored before the directory is deleted, so the variable does not point at a path
  // that no longer exists.
  if (savedTMPDIR) {
    platform::setEnvironmentValue("TMPDIR", *savedTMPDIR);
  } else {
    platform::unsetEnvironmentValue("TMPDIR");
  }
  std::filesystem::remove_all(directory);
}

}  // namespace
