/*
 * Builds requests and a shared session for the model hub and interprets its answers. The session
 * is made once on first use; the offline flag is an atomic that nothing here enforces, so code
 * that sends requests has to check it. The response readers keep no state: they look at one header
 * or the first 512 bytes of a body, and a header that is missing or unreadable gives nothing
 * instead of an error.
 */
#include "Shared/Download/HFClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string_view>
#include <vector>

#include "Concurrency/Clock.h"
#include "Foundation/Date.h"
#include "Foundation/DateFormatter.h"
#include "Foundation/Environment.h"
#include "Foundation/NumberParsing.h"
#include "Foundation/UnicodeText.h"
#include "ModelRegistry/ModelRegistry.h"
#include "Networking/URLSession.h"
#include "Shared/Download/DownloadError.h"

namespace sonarelle::HFClient {

namespace {

using platform::UnicodeText::CharacterSet;

// How much of a body the HTML and JSON guards look at.
constexpr size_t kSniffLength = 512;
constexpr size_t kSnippetCharacters = 100;

std::atomic<bool> gOfflineMode{false};

// The view points into body and must not outlive it. A shorter body is returned whole.
std::string_view firstBytes(const platform::Data& body) {
  return body.view().substr(0, kSniffLength);
}

}  // namespace

const std::shared_ptr<platform::URLSession>& session() {
  // Proxy settings are read once, when the session is made, so later changes do not reach it. The
  // pointer is never deleted, which keeps the session usable during static destruction.
  static const std::shared_ptr<platform::URLSession>* const shared = [] {
    platform::URLSessionConfiguration configuration = platform::URLSessionConfiguration::default_();
    if (auto proxies = ModelRegistry::configureProxySettings()) {
      configuration.connectionProxyDictionary = std::move(proxies);
    }
    return new std::shared_ptr<platform::URLSession>(platform::URLSession::make(configuration));
  }();
  return *shared;
}

bool offlineMode() { return gOfflineMode.load(); }

void setOfflineMode(bool enabled) { gOfflineMode.store(enabled); }

std::optional<std::string> huggingFaceToken() {
  for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
    if (std::optional<std::string> value = platform::environmentValue(name)) return value;
  }
  return std::nullopt;
}

platform::URLRequest authorizedRequest(const platform::URL& url, double timeout) {
  platform::URLRequest request(url, timeout);
  // Read at each call, so a changed token reaches the next request built, not those already made.
  if (std::optional<std::string> token = huggingFaceToken()) {
    request.setValue("Bearer " + *token, "Authorization");
  }
  return request;
}

std::optional<platform::URL> nextPageURL(const platform::HTTPURLResponse& response) {
  std::optional<std::string> header = response.value("Link");
  if (!header) return std::nullopt;
  // In <a?page=1>; rel="prev", <a?page=2>; rel="last next" the first entry yields "prev" and is
  // skipped; the second yields "last", then "next", and returns a?page=2.
  std::string_view text = *header;
  size_t position = 0;
  for (;;) {
    size_t open = text.find('<', position);
    if (open == std::string_view::npos) return std::nullopt;
    size_t close = text.find('>', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view target = text.substr(open + 1, close - open - 1);
    // Searched for after the closing bracket, so a comma inside the target does not split the
    // entry.
    size_t comma = text.find(',', close + 1);
    size_t parametersEnd = comma == std::string_view::npos ? text.size() : comma;
    std::string parameters = platform::UnicodeText::lowercased(
        text.substr(close + 1, parametersEnd - close - 1));

    size_t rel = parameters.find("rel=");
    if (rel != std::string::npos) {
      size_t valueStart = rel + 4;
      size_t semicolon = parameters.find(';', valueStart);
      std::string value = parameters.substr(
          valueStart, semicolon == std::string::npos ? std::string::npos : semicolon - valueStart);
      value = platform::UnicodeText::trimmingCharacters(value, CharacterSet::whitespaces);
      size_t first = value.find_first_not_of('"');
      size_t last = value.find_last_not_of('"');
      value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
      size_t start = 0;
      // Compares whole words, so "nextpage" does not match.
      while (start <= value.size()) {
        size_t space = value.find(' ', start);
        size_t end = space == std::string::npos ? value.size() : space;
        if (value.compare(start, end - start, "next") == 0 && end > start) {
          return platform::URL::fromString(target);
        }
        if (space == std::string::npos) break;
        start = space + 1;
      }
    }
    if (comma == std::string_view::npos) return std::nullopt;
    position = comma + 1;
    if (position >= text.size()) return std::nullopt;
  }
}

bool looksLikeHTML(const platform::Data& body) {
  std::string text = platform::UnicodeText::decodingUTF8Lossy(firstBytes(body));
  text = platform::UnicodeText::trimmingCharacters(platform::UnicodeText::lowercased(text),
                                                   CharacterSet::whitespacesAndNewlines);
  // An XML declaration counts as well, so FileDownloader refuses a file that starts with one.
  for (std::string_view prefix : {"<!doctype html", "<html", "<?xml"}) {
    if (text.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

void validateJSONResponse(const platform::Data& body, const std::string& path) {
  std::string_view head = firstBytes(body);
  // The cut at 512 bytes can split a multi-byte character, so valid text may fail this test too;
  // it is then refused only if it starts like HTML.
  if (!platform::UnicodeText::isValidUTF8(head)) {
    if (looksLikeHTML(body)) throw DownloadError::htmlErrorResponse(path, "");
    return;
  }
  std::string text =
      platform::UnicodeText::trimmingCharacters(head, CharacterSet::whitespacesAndNewlines);
  // No JSON value starts with "<", so this one character is enough. An empty body passes.
  if (text.empty() || text.front() != '<') return;
  std::vector<std::string> characters = platform::UnicodeText::characters(text);
  std::string snippet;
  for (size_t i = 0; i < characters.size() && i < kSnippetCharacters; ++i) snippet += characters[i];
  throw DownloadError::htmlErrorResponse(path, snippet);
}

std::optional<double> retryAfter(const platform::HTTPURLResponse& response) {
  std::optional<std::string> value = response.value("Retry-After");
  if (!value) return std::nullopt;
  if (std::optional<double> seconds = platform::NumberParsing::parseDouble(*value)) {
    // NaN needs its own test because NaN < 0 is false. "120" gives 120 and "-5" gives 0.
    return (std::isnan(*seconds) || *seconds < 0) ? 0.0 : *seconds;
  }
  platform::DateFormatter formatter;
  formatter.setDateFormat("EEE, dd MMM yyyy HH:mm:ss zzz");
  // A fixed locale keeps the English day and month names of HTTP dates readable under other user
  // locales.
  formatter.setLocaleIdentifier("en_US_POSIX");
  formatter.setTimeZoneIdentifier("GMT");
  std::optional<platform::Date> date = formatter.dateFromString(*value);
  if (!date) return std::nullopt;
  auto now = platform::Clock::processDefault()->wallNow().time_since_epoch();
  double nowSeconds = std::chrono::duration<double>(now).count();
  // A date 30 seconds ahead gives 30; one 10 seconds past gives -10, which is raised to 0.
  double seconds = date->timeIntervalSince1970() - nowSeconds;
  return std::max(seconds, 0.0);
}

}  // namespace sonarelle::HFClient
