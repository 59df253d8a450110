// URLSessionConfiguration holds what a session applies to every request it sends: for now the
// connection-proxy dictionary. The environment's proxy variables are never read here (nor by the
// transport underneath): a session uses exactly the proxies its configuration names, and none
// when it names none.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace platform {

// A value of the connection-proxy dictionary: a switch, a port or a host name.
using ProxyValue = std::variant<bool, int, std::string>;
using ConnectionProxyDictionary = std::map<std::string, ProxyValue>;

// The keys of the connection-proxy dictionary. Each type takes an enable switch (bool), a proxy
// host (string) and a port (int); an HTTP proxy that tunnels with CONNECT serves "https" URLs.
inline constexpr const char* kCFNetworkProxiesHTTPEnable = "HTTPEnable";
inline constexpr const char* kCFNetworkProxiesHTTPProxy = "HTTPProxy";
inline constexpr const char* kCFNetworkProxiesHTTPPort = "HTTPPort";
inline constexpr const char* kCFNetworkProxiesHTTPSEnable = "HTTPSEnable";
inline constexpr const char* kCFNetworkProxiesHTTPSProxy = "HTTPSProxy";
inline constexpr const char* kCFNetworkProxiesHTTPSPort = "HTTPSPort";

struct URLSessionConfiguration {
  // The configuration sessions start from: no proxies.
  static URLSessionConfiguration default_() { return {}; }

  std::optional<ConnectionProxyDictionary> connectionProxyDictionary;

  // The proxy for URLs of `scheme` ("http" or "https", any case) as "host:port", with an IPv6
  // host in brackets; nothing unless the type's switch is true and its host and port are set.
  std::optional<std::string> proxyAddress(std::string_view scheme) const;
};

}  // namespace platform
