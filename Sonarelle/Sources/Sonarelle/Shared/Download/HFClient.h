// HFClient is the toolkit's HTTP toolbox for the model hub: the shared session (with the
// environment's proxies), the offline switch, the access token, authorised requests, and three
// readers of hub answers: the next-page link of a listing, the server's retry hint, and an HTML
// error page sent where JSON was expected. Every member may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Foundation/Data.h"
#include "Foundation/URL.h"
#include "Networking/HTTPURLResponse.h"
#include "Networking/URLRequest.h"

namespace platform {
class URLSession;
}

namespace sonarelle::HFClient {

// The shared hub session, made on first use from the default configuration plus
// ModelRegistry::configureProxySettings(); never invalidated.
const std::shared_ptr<platform::URLSession>& session();

// While on, every hub request is refused before it is sent (DownloadError::networkDisabled).
// Starts off.
bool offlineMode();
void setOfflineMode(bool enabled);

// HF_TOKEN, else HUGGING_FACE_HUB_TOKEN, else HUGGINGFACEHUB_API_TOKEN, read afresh: the first
// that is set wins, even when empty. Nothing when none is set.
std::optional<std::string> huggingFaceToken();

// A GET of `url` with `timeout` seconds of idle time and "Authorization: Bearer <token>" when a
// token is set; no other field.
platform::URLRequest authorizedRequest(const platform::URL& url, double timeout);

// The target of the Link entry whose rel lists "next" (any case, among several relations),
// parsed as written (a relative target stays relative); nothing without one or when it does not
// parse.
std::optional<platform::URL> nextPageURL(const platform::HTTPURLResponse& response);

// Whether the first 512 bytes, decoded as UTF-8 (invalid sequences replaced), lower-cased and
// trimmed, begin with "<!doctype html", "<html" or "<?xml".
bool looksLikeHTML(const platform::Data& body);

// Refuses a body whose first 512 bytes decode as UTF-8 and, trimmed, begin with "<" (snippet: the
// first 100 characters), or that do not decode and look like HTML (empty snippet). Throws
// DownloadError::htmlErrorResponse with `path`. The body is not parsed.
void validateJSONResponse(const platform::Data& body, const std::string& path);

// The Retry-After field in seconds, never negative: a number (C strtod, whole value, no leading
// space; negative or NaN gives 0) or an HTTP date (seconds from now, 0 when past). Nothing when
// absent or neither. "Now" is Clock::processDefault()'s wall clock.
std::optional<double> retryAfter(const platform::HTTPURLResponse& response);

}  // namespace sonarelle::HFClient
