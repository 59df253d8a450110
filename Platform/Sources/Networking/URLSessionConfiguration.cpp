/*
 * Turns the loosely typed proxy dictionary into one address per scheme. proxyAddress picks the
 * HTTP or HTTPS keys and reads them through entry, and an incomplete set means no proxy.
 */
#include "Networking/URLSessionConfiguration.h"

#include "Foundation/UnicodeText.h"

namespace platform {

namespace {

// Returns a pointer into the dictionary, or null when the key is absent or holds another type: a
// port stored as the string "8080" counts as missing.
template <class T>
const T* entry(const ConnectionProxyDictionary& dictionary, const char* key) {
  auto found = dictionary.find(key);
  if (found == dictionary.end()) return nullptr;
  return std::get_if<T>(&found->second);
}

}  // namespace

std::optional<std::string> URLSessionConfiguration::proxyAddress(std::string_view scheme) const {
  if (!connectionProxyDictionary) return std::nullopt;
  std::string lowered = UnicodeText::lowercased(scheme);
  bool secure = lowered == "https";
  if (!secure && lowered != "http") return std::nullopt;
  const ConnectionProxyDictionary& dictionary = *connectionProxyDictionary;
  const bool* enabled =
      entry<bool>(dictionary, secure ? kCFNetworkProxiesHTTPSEnable : kCFNetworkProxiesHTTPEnable);
  const std::string* host = entry<std::string>(
      dictionary, secure ? kCFNetworkProxiesHTTPSProxy : kCFNetworkProxiesHTTPProxy);
  const int* port =
      entry<int>(dictionary, secure ? kCFNetworkProxiesHTTPSPort : kCFNetworkProxiesHTTPPort);
  if (!enabled || !*enabled || !host || host->empty() || !port) return std::nullopt;
  // A colon marks an IPv6 host, whose brackets keep the port apart: "::1" with 8080 gives
  // "[::1]:8080".
  bool ipv6 = host->find(':') != std::string::npos;
  return (ipv6 ? "[" + *host + "]" : *host) + ":" + std::to_string(*port);
}

}  // namespace platform
