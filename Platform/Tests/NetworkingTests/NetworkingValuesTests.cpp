/*
 * Checks the request, response, configuration and error values of the networking code on their
 * own. No transfer is started, so the loopback URLs need no server behind them. Three of the tests
 * are tables: each row is fed through one function, and SCOPED_TRACE names the row so that a
 * failure can be traced to its input. The cases share no state and can run in any order.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "Networking/HTTPURLResponse.h"
#include "Networking/URLLoadingError.h"
#include "Networking/URLRequest.h"
#include "Networking/URLSessionConfiguration.h"

namespace {

using platform::ConnectionProxyDictionary;
using platform::URL;

TEST(NetworkingValuesTests, HeaderFieldsIgnoreCaseAndRepeatedResponseFieldsAreJoined) {
  platform::URLRequest request(*URL::fromString("http://127.0.0.1/x"));
  request.setValue("Bearer a", "Authorization");
  // Replaces the value set just before, because names are compared without regard to case. With
  // Range added, two fields remain rather than three.
  request.setValue("Bearer b", "authorization");
  request.setValue("bytes=5-", "Range");
  ASSERT_EQ(request.allHTTPHeaderFields().size(), 2u);
  EXPECT_EQ(request.value("AUTHORIZATION"), "Bearer b");
  // Setting nullopt removes the field, and the removal ignores case as well.
  request.setValue(std::nullopt, "AUTHORIZATION");
  EXPECT_FALSE(request.value("Authorization"));

  // Two fields that differ only in case become one entry, with the values joined by a comma and a
  // space in the order they were given.
  platform::HTTPURLResponse response(*URL::fromString("http://127.0.0.1/x"), 200,
                                     {{"Link", "<a>; rel=\"next\""}, {"link", "<b>"}});
  EXPECT_EQ(response.value("LINK"), "<a>; rel=\"next\", <b>");
  EXPECT_EQ(response.allHeaderFields().size(), 1u);
}

TEST(NetworkingValuesTests, ExpectedContentLengthIsMinusOneUnlessTheFieldIsANumber) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::int64_t expected;
  };
  // The whole value has to be a non-negative number: "12x" is not read as 12, and "-4" gives the
  // same -1 as a missing field. A real "0" stays 0, so an empty body can be told from an unknown
  // length.
  const std::vector<Case> cases = {
      {{}, -1}, {{{"Content-Length", "600"}}, 600}, {{{"content-length", "0"}}, 0},
      {{{"Content-Length", "12x"}}, -1}, {{{"Content-Length", "-4"}}, -1},
      {{{"Content-Length", ""}}, -1},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.fields.empty() ? "none" : row.fields[0].second);
    platform::HTTPURLResponse response(*URL::fromString("http://h/"), 200, row.fields);
    EXPECT_EQ(response.expectedContentLength(), row.expected);
  }
}

TEST(NetworkingValuesTests, ProxyAddressNeedsTheSwitchHostAndPortOfTheURLsType) {
  // The HTTP host is an IPv6 literal on purpose. It has colons of its own, so the address must
  // come out as "[::1]:3128" for the port to be recognisable.
  const ConnectionProxyDictionary both = {
      {platform::kCFNetworkProxiesHTTPSEnable, true},
      {platform::kCFNetworkProxiesHTTPSProxy, std::string("secure.proxy")},
      {platform::kCFNetworkProxiesHTTPSPort, 8443},
      {platform::kCFNetworkProxiesHTTPEnable, true},
      {platform::kCFNetworkProxiesHTTPProxy, std::string("::1")},
      {platform::kCFNetworkProxiesHTTPPort, 3128},
  };
  // This copy and the two below spoil one HTTPS entry each and leave the HTTP entries intact. An
  // expected nullopt therefore also shows that an https URL does not fall back to the HTTP proxy.
  ConnectionProxyDictionary disabled = both;
  disabled[platform::kCFNetworkProxiesHTTPSEnable] = false;
  ConnectionProxyDictionary noPort = both;
  noPort.erase(platform::kCFNetworkProxiesHTTPSPort);
  ConnectionProxyDictionary portAsText = both;
  portAsText[platform::kCFNetworkProxiesHTTPSPort] = std::string("8443");

  struct Case {
    const char* name;
    std::optional<ConnectionProxyDictionary> dictionary;
    const char* scheme;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"https", both, "https", "secure.proxy:8443"},
      {"scheme case", both, "HTTPS", "secure.proxy:8443"},
      {"http with IPv6 host", both, "http", "[::1]:3128"},
      {"other scheme", both, "ftp", std::nullopt},
      {"switched off", disabled, "https", std::nullopt},
      {"no port", noPort, "https", std::nullopt},
      {"port of the wrong type", portAsText, "https", std::nullopt},
      {"no dictionary", std::nullopt, "https", std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    platform::URLSessionConfiguration configuration;
    configuration.connectionProxyDictionary = row.dictionary;
    EXPECT_EQ(configuration.proxyAddress(row.scheme), row.expected);
  }
}

TEST(NetworkingValuesTests, TransportFailuresMapToTheURLLoadingCodesRetriesTest) {
  struct Case {
    CURLcode curl;
    // Needed because the curl code alone is too coarse: CURLE_COULDNT_CONNECT becomes
    // cannotConnectToHost with ECONNREFUSED but notConnectedToInternet with ENETUNREACH. Rows
    // where no system error is involved pass 0.
    int osErrno;
    long expected;
  };
  const std::vector<Case> cases = {
      {CURLE_OPERATION_TIMEDOUT, 0, platform::URLError::timedOut},
      {CURLE_COULDNT_RESOLVE_HOST, 0, platform::URLError::cannotFindHost},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, platform::URLError::cannotConnectToHost},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, platform::URLError::notConnectedToInternet},
      {CURLE_RECV_ERROR, ECONNRESET, platform::URLError::networkConnectionLost},
      {CURLE_PARTIAL_FILE, 0, platform::URLError::networkConnectionLost},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, platform::URLError::dnsLookupFailed},
      {CURLE_OUT_OF_MEMORY, 0, platform::URLError::resourceUnavailable},
      {CURLE_PEER_FAILED_VERIFICATION, 0, platform::URLError::secureConnectionFailed},
      {CURLE_SSL_CONNECT_ERROR, 0, platform::URLError::secureConnectionFailed},
      {CURLE_ABORTED_BY_CALLBACK, 0, platform::URLError::cancelled},
      {CURLE_UNSUPPORTED_PROTOCOL, 0, platform::URLError::unsupportedURL},
      {CURLE_FAILED_INIT, 0, platform::URLError::unknown},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(curl_easy_strerror(row.curl));
    EXPECT_EQ(platform::detail::urlErrorCodeForCurlFailure(row.curl, row.osErrno), row.expected);
  }
  // An error built from a bare code must also carry the URL domain, since callers such as
  // urlErrorCode in the session tests compare the domain before they look at the code.
  platform::Error timedOut = platform::urlLoadingError(platform::URLError::timedOut);
  EXPECT_EQ(timedOut.domain(), platform::kURLErrorDomain);
  EXPECT_EQ(timedOut.errorDescription(), "The request timed out.");
}

}  // namespace
