// ModelRegistry decides where the model hub lives and how repository ids and revisions are
// rewritten before any hub URL is built. The base URL is the one written in code, else
// REGISTRY_URL, else MODEL_REGISTRY_URL, else the built-in hub, read afresh at every use. Two
// override tables rewrite repository ids and pin revisions by the longest matching id prefix.
// It also turns https_proxy and http_proxy into the proxy dictionary of the shared hub session.
//
// Hosts set the base URL and the tables before hub work starts; every member may be called from
// any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Error.h"
#include "Foundation/URL.h"
#include "Networking/URLSessionConfiguration.h"

namespace sonarelle {
class AppLogger;
}

namespace sonarelle::ModelRegistry {

// The one error of URL construction: a joined string that does not parse as a URL.
class Error : public platform::Error {
 public:
  enum class Kind { invalidURL };

  static Error invalidURL(std::string text);

  Kind kind() const { return kind_; }
  // The whole joined string that failed to parse.
  const std::string& text() const { return text_; }

  // "Invalid URL construction: " followed by the string.
  std::string errorDescription() const override;
  std::shared_ptr<const platform::Error> clone() const override;

 private:
  Error(Kind kind, std::string text);

  Kind kind_;
  std::string text_;
};

// The built-in root URL of the public hub, without a trailing slash (a build setting).
const std::string& defaultBaseURL();

// The root URL of the hub: the written value, else REGISTRY_URL, else MODEL_REGISTRY_URL (a
// variable set to "" counts and gives ""), else defaultBaseURL(). Never trimmed or checked.
std::string baseURL();
// Makes `url` the base URL for the rest of the process; it cannot be cleared again.
void setBaseURL(std::string url);

// Repository-id rewrites: a key is an id ("owner/name") or a leading part of one, up to a "/".
std::map<std::string, std::string> repoOverrides();
void setRepoOverrides(std::map<std::string, std::string> overrides);
// Revision pins, keyed like repoOverrides; a value is a branch name or a commit id.
std::map<std::string, std::string> revisionOverrides();
void setRevisionOverrides(std::map<std::string, std::string> overrides);

// "{base}/{mapped id}/resolve/{revision}/{path}". Nothing is escaped or collapsed; throws
// Error::invalidURL with the joined string when it does not parse.
platform::URL resolveModel(std::string_view repoID, std::string_view path,
                           std::string_view revision);
// "{base}/api/models/{mapped id}/{subPath}".
platform::URL apiModels(std::string_view repoID, std::string_view subPath);
// "{base}/api/datasets/{id}/{subPath}"; the id is not rewritten.
platform::URL apiDatasets(std::string_view datasetID, std::string_view subPath);
// "{base}/datasets/{id}/resolve/{revision}/{path}"; neither id nor revision is rewritten.
platform::URL resolveDataset(std::string_view datasetID, std::string_view path,
                             std::string_view revision);
// "{base}/datasets/{id}/resolve/{revision}", not parsed.
std::string resolveDatasetBase(std::string_view datasetID, std::string_view revision);

// `repoID` with the longest matching repoOverrides key replaced by its value (an exact match,
// or a key followed by "/" in the id); unchanged without a match.
std::string mapRepoPath(std::string_view repoID);
// The value of the longest revisionOverrides key matching `repoID`, else `defaultRevision`.
std::string mapRevision(std::string_view repoID, std::string_view defaultRevision);

// The proxy dictionary from https_proxy and then http_proxy (lower case only; no exclusion
// list); nothing when neither gives a proxy. Read when the shared hub session is made.
std::optional<platform::ConnectionProxyDictionary> configureProxySettings();
// One proxy variable's value for `type` "HTTPS" or "HTTP": the enable, host and port entries
// when the value parses as a URL with a host and an explicit port. Otherwise nothing, with the
// warning "Invalid {type} proxy URL: {value}" (credentials left out); an unknown type gives
// nothing and logs nothing.
std::optional<platform::ConnectionProxyDictionary> parseProxyURL(std::string_view value,
                                                                 std::string_view type);

// The registry's logger, category "ModelRegistry".
const AppLogger& logger();

}  // namespace sonarelle::ModelRegistry
