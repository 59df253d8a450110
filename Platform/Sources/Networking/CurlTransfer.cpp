/*
 * Performs one HTTP GET with libcurl on the calling thread, following redirects itself so that
 * headers and proxy are chosen anew for each hop. The run loop configures a hop and drives it to
 * its end; libcurl's callbacks meanwhile parse header blocks, publish the final response and
 * gather body bytes for the caller's handlers. A hop ends in success, a redirect or an error code,
 * and the loop turns that into the outcome or the next URL. Just the cancel flag and the multi
 * handle are shared with other threads; the rest of the state belongs to the running thread.
 */
#include "Networking/CurlTransfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Networking/URLLoadingError.h"
#include "Networking/URLOrigin.h"

namespace platform::detail {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The most body bytes gathered before they are handed over, and libcurl's receive buffer.
constexpr size_t kDeliverySize = 256 * 1024;
constexpr long kReceiveBufferSize = 256 * 1024;

void initializeCurlOnce() {
  // Thread-safe in the libcurl we build against; the result is checked by every transfer.
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)result;
}

// The result points into the argument's characters, so it must be copied before they go away.
std::string_view trimmed(std::string_view text) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<URLOrigin> originOf(const std::string& text) {
  std::optional<URL> url = URL::fromString(text);
  return url ? URLOrigin::of(*url) : std::nullopt;
}

// `location` resolved against `base`, as libcurl would follow it; nothing when either is unusable.
std::optional<std::string> resolvedLocation(const std::string& base, const std::string& location) {
  CURLU* handle = curl_url();
  if (!handle) return std::nullopt;
  std::optional<std::string> result;
  char* text = nullptr;
  // Setting a relative URL on a handle that already holds one resolves it: base path /a/b with
  // location "c" becomes /a/c. If a step fails, text stays null, which curl_free accepts.
  if (curl_url_set(handle, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(handle, CURLUPART_URL, location.c_str(), CURLU_URLENCODE) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_URL, &text, 0) == CURLUE_OK) {
    result = text;
  }
  curl_free(text);
  curl_url_cleanup(handle);
  return result;
}

// 304 answers a conditional request and names no new place to go, so it is delivered as a final
// response.
bool isFollowedRedirect(long status) {
  return status >= 300 && status < 400 && status != 304;
}

}  // namespace

struct CurlTransfer::Impl {
  Impl(URLRequest request, URLSessionConfiguration configuration)
      : request(std::move(request)), configuration(std::move(configuration)) {}

  URLRequest request;
  URLSessionConfiguration configuration;

  // cancel() may come from any thread; the multi handle is only woken while it exists.
  std::mutex mutex;
  // Guarded by the mutex and null outside a run, so cancel() can tell whether there is something
  // to wake.
  CURLM* multi = nullptr;
  std::atomic<bool> cancelled{false};

  // The state of the running hop, touched only by the thread in run().
  CURL* easy = nullptr;
  // Borrowed from the caller of run(), so the handlers must outlive that call.
  const Handlers* handlers = nullptr;
  std::string currentURL;
  std::vector<std::pair<std::string, std::string>> blockHeaders;
  std::string location;
  bool redirecting = false;
  // Not reset between hops: once a handler has declined, the whole transfer is over.
  bool stoppedByHandler = false;
  // Body bytes not yet handed over: libcurl writes in pieces of at most 16 KiB, and handing each
  // one to a delegate queue would cost more than the copy that gathers them.
  std::vector<std::uint8_t> pending;
  // Null until the hop's final header block is complete. This also tells onData whether body bytes
  // belong to the caller and onHeader whether a line is a trailer.
  std::shared_ptr<const HTTPURLResponse> response;
  SteadyClock::time_point lastActivity;

  Outcome run(const Handlers& runHandlers);
  std::optional<long> performHop();
  void configureHop(curl_slist*& headerList, const std::optional<URLOrigin>& requestOrigin);
  bool idleTimeoutExpired() const;
  int pollMilliseconds() const;

  size_t onHeader(std::string_view line);
  size_t onData(std::span<const std::uint8_t> bytes);
  bool deliverPending();

  static size_t headerCallback(char* buffer, size_t size, size_t count, void* user) {
    return static_cast<Impl*>(user)->onHeader(std::string_view(buffer, size * count));
  }
  static size_t writeCallback(char* buffer, size_t size, size_t count, void* user) {
    return static_cast<Impl*>(user)->onData(
        std::span(reinterpret_cast<const std::uint8_t*>(buffer), size * count));
  }
};

size_t CurlTransfer::Impl::onHeader(std::string_view raw) {
  lastActivity = SteadyClock::now();
  // Returning a count other than the one received makes libcurl abort the transfer; performHop
  // then reports the cancellation.
  if (cancelled.load()) return 0;
  // Trailer fields after the final response's body change nothing.
  if (response) return raw.size();
  std::string_view line = raw;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  // A status line starts a new block, so fields of an interim answer, such as a 100 before the
  // 200, do not leak into the final response.
  if (line.rfind("HTTP/", 0) == 0) {
    blockHeaders.clear();
    location.clear();
    redirecting = false;
    return raw.size();
  }
  if (!line.empty()) {
    // A continuation line extends the previous value: "one" followed by an indented "two" becomes
    // "one two".
    bool folded = line.front() == ' ' || line.front() == '\t';
    if (folded && !blockHeaders.empty()) {
      std::string& value = blockHeaders.back().second;
      value += ' ';
      value.append(trimmed(line));
      return raw.size();
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return raw.size();
    std::string name(trimmed(line.substr(0, colon)));
    std::string value(trimmed(line.substr(colon + 1)));
    if (headerFieldNamesEqual(name, "Location")) location = value;
    blockHeaders.emplace_back(std::move(name), std::move(value));
    return raw.size();
  }

  // The blank line that ends a block of fields.
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return raw.size();  // an interim response; the real one follows
  // A redirect status without a Location falls through and is handed over as an ordinary response.
  if (isFollowedRedirect(status) && !location.empty()) {
    redirecting = true;
    return raw.size();
  }
  std::optional<URL> url = URL::fromString(currentURL);
  if (!url) url = request.url();
  response = std::make_shared<const HTTPURLResponse>(*url, static_cast<int>(status),
                                                     std::move(blockHeaders));
  blockHeaders.clear();
  // This runs before body bytes are gathered, so the caller sees the response before any data.
  if (handlers->response && !handlers->response(*response)) {
    stoppedByHandler = true;
    return 0;
  }
  return raw.size();
}

size_t CurlTransfer::Impl::onData(std::span<const std::uint8_t> bytes) {
  lastActivity = SteadyClock::now();
  if (cancelled.load()) return 0;
  // The bodies of redirects and interim answers are not the caller's.
  if (!response || redirecting || !handlers->data) return bytes.size();
  pending.insert(pending.end(), bytes.begin(), bytes.end());
  // With 262,000 bytes pending, a 16,384-byte piece makes 278,384, past the 262,144 threshold, and
  // all of it goes out in one call.
  if (pending.size() >= kDeliverySize && !deliverPending()) return 0;
  return bytes.size();
}

// Returns false once a handler has declined. The data handler needs no null check here because
// onData gathers nothing without one.
bool CurlTransfer::Impl::deliverPending() {
  if (pending.empty() || stoppedByHandler) return !stoppedByHandler;
  bool accepted = handlers->data(std::span<const std::uint8_t>(pending));
  // The buffer is reused, so the span given to the handler is valid just during that call.
  pending.clear();
  if (!accepted) stoppedByHandler = true;
  return accepted;
}

// Measures silence since the last header or body bytes, not total duration, so a slow but steady
// transfer does not expire. Zero or a negative interval turns the timeout off.
bool CurlTransfer::Impl::idleTimeoutExpired() const {
  if (request.timeoutInterval() <= 0) return false;
  auto idle = std::chrono::duration<double>(SteadyClock::now() - lastActivity);
  return idle.count() >= request.timeoutInterval();
}

int CurlTransfer::Impl::pollMilliseconds() const {
  constexpr int kLongestWait = 1000;
  if (request.timeoutInterval() <= 0) return kLongestWait;
  auto idle = std::chrono::duration<double>(SteadyClock::now() - lastActivity).count();
  double remaining = (request.timeoutInterval() - idle) * 1000.0;
  // With a 60 s timeout and 59.75 s idle, 250 ms remain and the wait is 251, so polling does not
  // end just short of the deadline. Longer waits are cut to one second.
  return std::clamp(static_cast<int>(remaining) + 1, 1, kLongestWait);
}

void CurlTransfer::Impl::configureHop(curl_slist*& headerList,
                                      const std::optional<URLOrigin>& requestOrigin) {
  curl_easy_setopt(easy, CURLOPT_URL, currentURL.c_str());

  // The Authorization field goes only to the origin the request was made for.
  std::optional<URLOrigin> hopOrigin = originOf(currentURL);
  bool sameOrigin = requestOrigin && hopOrigin && *requestOrigin == *hopOrigin;
  curl_slist_free_all(headerList);
  headerList = nullptr;
  for (const auto& [name, value] : request.allHTTPHeaderFields()) {
    if (!sameOrigin && headerFieldNamesEqual(name, "Authorization")) continue;
    // "Name;" is how libcurl is told to send a field with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headerList = curl_slist_append(headerList, line.c_str());
  }
  // libcurl keeps this pointer without copying the list, so the list must live until the hop is
  // over. Setting it also replaces the pointer to the list freed above.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);

  // An empty proxy keeps libcurl from taking one from the environment.
  std::optional<std::string> proxy;
  if (hopOrigin) proxy = configuration.proxyAddress(hopOrigin->scheme);
  std::string proxyURL = proxy ? "http://" + *proxy : "";
  curl_easy_setopt(easy, CURLOPT_PROXY, proxyURL.c_str());
}

// Runs the current hop; nothing on success, else the URL-loading code it failed with.
std::optional<long> CurlTransfer::Impl::performHop() {
  response.reset();
  pending.clear();
  blockHeaders.clear();
  location.clear();
  redirecting = false;
  // Each hop starts with a full idle allowance.
  lastActivity = SteadyClock::now();

  curl_multi_add_handle(multi, easy);
  std::optional<long> failure;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      failure = URLError::unknown;
      break;
    }
    // What has arrived goes on now, before waiting for more.
    if (!deliverPending()) break;
    if (running == 0) {
      int queued = 0;
      // The multi handle carries one transfer, so the finished message found here is this hop's.
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) result = message->data.result;
      }
      break;
    }
    if (cancelled.load()) break;
    if (idleTimeoutExpired()) {
      failure = URLError::timedOut;
      break;
    }
    // Returns early on network activity or when cancel() wakes the handle; the loop then checks
    // the flag again.
    curl_multi_poll(multi, nullptr, 0, pollMilliseconds(), nullptr);
  }
  curl_multi_remove_handle(multi, easy);

  // Checked first because a callback that stops the transfer makes libcurl report a write error,
  // which would hide the real cause.
  if (cancelled.load() || stoppedByHandler) return URLError::cancelled;
  if (failure) return failure;
  if (result == CURLE_OK) return std::nullopt;
  long osErrno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
  return urlErrorCodeForCurlFailure(result, static_cast<int>(osErrno));
}

CurlTransfer::Outcome CurlTransfer::Impl::run(const Handlers& runHandlers) {
  handlers = &runHandlers;
  auto failed = [](long code) {
    return Outcome{nullptr, std::make_exception_ptr(urlLoadingError(code))};
  };
  // The flag is not cleared anywhere, so a transfer cancelled before it starts does no network
  // work.
  if (cancelled.load()) return failed(URLError::cancelled);

  initializeCurlOnce();
  easy = curl_easy_init();
  CURLM* newMulti = curl_multi_init();
  if (!easy || !newMulti) {
    if (easy) curl_easy_cleanup(easy);
    if (newMulti) curl_multi_cleanup(newMulti);
    easy = nullptr;
    return failed(URLError::resourceUnavailable);
  }
  {
    // A cancel() that came before this found no handle to wake, but its flag is seen by the hop's
    // loop.
    std::lock_guard lock(mutex);
    multi = newMulti;
  }

  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // libcurl must not follow redirects itself, or the per-hop choice of Authorization and proxy
  // would be skipped.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  // An empty list overrides a no_proxy environment variable, leaving the choice to the
  // configuration.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  // Otherwise a proxy's answer to CONNECT would reach onHeader and be taken for the final
  // response.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::headerCallback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::writeCallback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);

  // Fewer than kDeliverySize bytes are pending before an append and one write adds at most
  // CURL_MAX_WRITE_SIZE, so gathering does not reallocate.
  pending.reserve(kDeliverySize + CURL_MAX_WRITE_SIZE);
  currentURL = request.url().absoluteString();
  // Stays fixed over all hops: Authorization is dropped on a foreign origin and sent again if a
  // redirect leads back.
  std::optional<URLOrigin> requestOrigin = originOf(currentURL);
  curl_slist* headerList = nullptr;
  Outcome outcome;
  for (int redirects = 0;; ++redirects) {
    configureHop(headerList, requestOrigin);
    if (std::optional<long> code = performHop()) {
      // A failure after the headers arrived still carries the response.
      outcome = Outcome{response, std::make_exception_ptr(urlLoadingError(*code))};
      break;
    }
    if (!redirecting) {
      outcome = Outcome{response, nullptr};
      break;
    }
    // Checked after the hop, so a limit of 2 would allow three hops and fail on the third
    // redirect.
    if (redirects == kMaximumRedirects) {
      outcome = failed(URLError::httpTooManyRedirects);
      break;
    }
    std::optional<std::string> next = resolvedLocation(currentURL, location);
    if (!next) {
      outcome = failed(URLError::badServerResponse);
      break;
    }
    currentURL = *next;
  }

  {
    // The pointer is withdrawn under the mutex before the cleanup, so cancel() cannot wake a
    // destroyed handle.
    std::lock_guard lock(mutex);
    multi = nullptr;
  }
  curl_multi_cleanup(newMulti);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headerList);
  easy = nullptr;
  return outcome;
}

CurlTransfer::CurlTransfer(URLRequest request, URLSessionConfiguration configuration)
    : impl_(std::make_unique<Impl>(std::move(request), std::move(configuration))) {}

CurlTransfer::~CurlTransfer() = default;

CurlTransfer::Outcome CurlTransfer::run(const Handlers& handlers) { return impl_->run(handlers); }

void CurlTransfer::cancel() {
  // The flag is set before the wakeup, so the woken loop is sure to see it. The mutex is not held
  // while handlers run, so a handler may call this too.
  impl_->cancelled.store(true);
  std::lock_guard lock(impl_->mutex);
  if (impl_->multi) curl_multi_wakeup(impl_->multi);
}

}  // namespace platform::detail
