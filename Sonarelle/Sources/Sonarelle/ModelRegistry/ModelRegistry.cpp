/*
 * Joins hub URLs out of a base, a rewritten repository id and the caller's parts, and reads proxy
 * settings from the environment. The base and both override tables sit in one process-wide
 * Settings object. Its accessors take the lock themselves and hand out copies, so matching,
 * joining and parsing run without it. The mutex is not recursive: code that holds it must not call
 * another accessor. Model URLs pass through mapRepoPath, while dataset URLs use the id as given.
 */
#include "ModelRegistry/ModelRegistry.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "Foundation/Environment.h"
#include "Shared/AppLogger.h"

// The build sets the public hub's root URL (CMake cache variable of the same name).
#ifndef SONARELLE_DEFAULT_REGISTRY_URL
#error "SONARELLE_DEFAULT_REGISTRY_URL must be defined by the build"
#endif

namespace sonarelle::ModelRegistry {

namespace {

// The process-wide settings. Hosts write them before hub work starts; the lock only keeps a
// stray late write from tearing a read.
struct Settings {
  std::mutex mutex;
  std::optional<std::string> customBaseURL;
  std::map<std::string, std::string> repoOverrides;
  std::map<std::string, std::string> revisionOverrides;
};

// Allocated once and never deleted, so code that still runs while static objects are being
// destroyed finds a live mutex. The language makes the first initialisation thread-safe.
Settings& settings() {
  static auto* const value = new Settings();
  return *value;
}

using Table = std::map<std::string, std::string>;

// The member pointer picks the table, so both getters share one locked path. The copy is finished
// before the lock is released, and later writes do not affect it.
Table tableCopy(Table Settings::*table) {
  Settings& current = settings();
  std::lock_guard lock(current.mutex);
  return current.*table;
}

void replaceTable(Table Settings::*table, Table value) {
  Settings& current = settings();
  std::lock_guard lock(current.mutex);
  current.*table = std::move(value);
}

platform::URL parsed(const std::string& text) {
  std::optional<platform::URL> url = platform::URL::fromString(text);
  if (!url) throw Error::invalidURL(text);
  return *url;
}

// The key of `table` that matches `id` best: longest first, an exact match or the key followed
// by "/". Keys that both match one id are prefixes of each other, so byte length orders them.
std::optional<std::pair<std::string, std::string>> longestMatch(
    const std::map<std::string, std::string>& table, std::string_view id) {
  // Pointers avoid copying each entry. They stay valid because `table` is not changed here, and
  // the winner is returned by value, so nothing points into the table afterwards.
  std::vector<const std::pair<const std::string, std::string>*> entries;
  for (const auto& entry : table) entries.push_back(&entry);
  // With keys "a" and "a/b" and the id "a/b/c", "a/b" is tried first and wins. Keys of equal
  // length keep map order, which cannot change the result because two different keys of one length
  // never both match.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto* a, const auto* b) { return a->first.size() > b->first.size(); });
  for (const auto* entry : entries) {
    const std::string& key = entry->first;
    bool exact = id == key;
    // The size test comes first because it makes the read of id[key.size()] valid. The "/" test
    // keeps matches on whole path parts: the key "owner/na" does not match "owner/name", since the
    // next character is "m".
    bool prefix =
        id.size() > key.size() && id.substr(0, key.size()) == key && id[key.size()] == '/';
    if (exact || prefix) return *entry;
  }
  return std::nullopt;
}

// The value with any "user:password@" in front of the host removed, for log lines.
std::string withoutCredentials(std::string_view value) {
  std::string text(value);
  size_t start = text.find("://");
  // Without a scheme the host part is taken to start at 0, so "user:password@host:80" is stripped
  // as well.
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = text.find_first_of("/?#", start);
  if (end == std::string::npos) end = text.size();
  size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
  if (at != std::string::npos && at >= start && at < end) text.erase(start, at + 1 - start);
  return text;
}

}  // namespace

Error Error::invalidURL(std::string text) { return Error(Kind::invalidURL, std::move(text)); }

Error::Error(Kind kind, std::string text)
    : platform::Error("Sonarelle.ModelRegistry.Error", static_cast<long>(kind)),
      kind_(kind),
      text_(std::move(text)) {}

std::string Error::errorDescription() const { return "Invalid URL construction: " + text_; }

// Copies as Error, so the kind and text survive when the caller holds only the base type.
std::shared_ptr<const platform::Error> Error::clone() const {
  return std::make_shared<Error>(*this);
}

const std::string& defaultBaseURL() {
  static const std::string value = SONARELLE_DEFAULT_REGISTRY_URL;
  return value;
}

std::string baseURL() {
  {
    // The inner scope releases the lock before the environment is read. A custom value of "" is
    // still a set value and wins over both variables.
    Settings& current = settings();
    std::lock_guard lock(current.mutex);
    if (current.customBaseURL) return *current.customBaseURL;
  }
  if (std::optional<std::string> value = platform::environmentValue("REGISTRY_URL")) return *value;
  if (std::optional<std::string> value = platform::environmentValue("MODEL_REGISTRY_URL")) {
    return *value;
  }
  return defaultBaseURL();
}

void setBaseURL(std::string url) {
  Settings& current = settings();
  std::lock_guard lock(current.mutex);
  current.customBaseURL = std::move(url);
}

std::map<std::string, std::string> repoOverrides() { return tableCopy(&Settings::repoOverrides); }

void setRepoOverrides(std::map<std::string, std::string> overrides) {
  replaceTable(&Settings::repoOverrides, std::move(overrides));
}

std::map<std::string, std::string> revisionOverrides() {
  return tableCopy(&Settings::revisionOverrides);
}

void setRevisionOverrides(std::map<std::string, std::string> overrides) {
  replaceTable(&Settings::revisionOverrides, std::move(overrides));
}

// The revision goes into the URL as given. A pin from revisionOverrides takes effect only when the
// caller passes the result of mapRevision here.
platform::URL resolveModel(std::string_view repoID, std::string_view path,
                           std::string_view revision) {
  return parsed(baseURL() + "/" + mapRepoPath(repoID) + "/resolve/" + std::string(revision) +
                "/" + std::string(path));
}

// An empty subPath still leaves the "/" after the id.
platform::URL apiModels(std::string_view repoID, std::string_view subPath) {
  return parsed(baseURL() + "/api/models/" + mapRepoPath(repoID) + "/" + std::string(subPath));
}

platform::URL apiDatasets(std::string_view datasetID, std::string_view subPath) {
  return parsed(baseURL() + "/api/datasets/" + std::string(datasetID) + "/" +
                std::string(subPath));
}

// Shares its prefix with resolveDatasetBase, so a caller that appends "/" and a path to that
// string gets the same text as is parsed here.
platform::URL resolveDataset(std::string_view datasetID, std::string_view path,
                             std::string_view revision) {
  return parsed(resolveDatasetBase(datasetID, revision) + "/" + std::string(path));
}

std::string resolveDatasetBase(std::string_view datasetID, std::string_view revision) {
  return baseURL() + "/datasets/" + std::string(datasetID) + "/resolve/" + std::string(revision);
}

// Replaces the matched key and keeps the rest: with "owner/a" mapped to "mirror/b", "owner/a/sub"
// becomes "mirror/b" plus "/sub". The result is not looked up again, so overrides do not chain.
// The table copy dies at the end of the lookup statement, which is why longestMatch must return
// strings and not references.
std::string mapRepoPath(std::string_view repoID) {
  std::optional<std::pair<std::string, std::string>> match = longestMatch(repoOverrides(), repoID);
  if (!match) return std::string(repoID);
  return match->second + std::string(repoID.substr(match->first.size()));
}

// Keys are compared with repoID as passed; mapRepoPath is not applied first, so pins are written
// for the id the caller uses.
std::string mapRevision(std::string_view repoID, std::string_view defaultRevision) {
  std::optional<std::pair<std::string, std::string>> match =
      longestMatch(revisionOverrides(), repoID);
  return match ? match->second : std::string(defaultRevision);
}

std::optional<platform::ConnectionProxyDictionary> configureProxySettings() {
  platform::ConnectionProxyDictionary dictionary;
  // Each type fills its own keys, so merging one set does not overwrite the other. A variable that
  // fails to parse drops only its own entries.
  for (const auto& [variable, type] : {std::pair{"https_proxy", "HTTPS"},
                                       std::pair{"http_proxy", "HTTP"}}) {
    std::optional<std::string> value = platform::environmentValue(variable);
    if (!value) continue;
    if (std::optional<platform::ConnectionProxyDictionary> entries = parseProxyURL(*value, type)) {
      for (auto& [key, entry] : *entries) dictionary[key] = std::move(entry);
    }
  }
  if (dictionary.empty()) return std::nullopt;
  return dictionary;
}

// `type` names the traffic to be proxied and selects the dictionary keys. The scheme of the proxy
// URL itself is not checked.
std::optional<platform::ConnectionProxyDictionary> parseProxyURL(std::string_view value,
                                                                 std::string_view type) {
  const char* enableKey = nullptr;
  const char* proxyKey = nullptr;
  const char* portKey = nullptr;
  if (type == "HTTPS") {
    enableKey = platform::kCFNetworkProxiesHTTPSEnable;
    proxyKey = platform::kCFNetworkProxiesHTTPSProxy;
    portKey = platform::kCFNetworkProxiesHTTPSPort;
  } else if (type == "HTTP") {
    enableKey = platform::kCFNetworkProxiesHTTPEnable;
    proxyKey = platform::kCFNetworkProxiesHTTPProxy;
    portKey = platform::kCFNetworkProxiesHTTPPort;
  } else {
    return std::nullopt;
  }
  std::optional<platform::URL> url = platform::URL::fromString(value);
  std::optional<std::string> host = url ? url->host() : std::nullopt;
  std::optional<int> port = url ? url->port() : std::nullopt;
  if (!host || !port) {
    logger().warning("Invalid " + std::string(type) + " proxy URL: " + withoutCredentials(value));
    return std::nullopt;
  }
  // Logs only host and port, and only these enter the dictionary; a user name or password in the
  // URL is not carried over.
  logger().info("Configured " + std::string(type) + " proxy: " + *host + ":" +
                std::to_string(*port));
  return platform::ConnectionProxyDictionary{
      {enableKey, true}, {proxyKey, *host}, {portKey, *port}};
}

// Never deleted, for the same reason as the settings object.
const AppLogger& logger() {
  static const AppLogger* const value = new AppLogger("ModelRegistry");
  return *value;
}

}  // namespace sonarelle::ModelRegistry
