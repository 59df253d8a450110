/*
 * Serves a directory tree over HTTP for tests and lets them script what a path answers. A handler
 * that runs before routing records each request, then looks for a queued reply and after that asks
 * the responder. If neither answers, the request goes on to the listing or the file route, which
 * read the tree afresh each time. One mutex guards the records, the scripts and the responder,
 * since tests change them while server threads read them; the in-flight counts are atomics.
 * Scripts are keyed by the decoded path without its query.
 */
#include "LoopbackHub.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>

#include "Foundation/Digest.h"
#include "LoopbackServer.h"

namespace sonarelle::testing {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The most bytes one call of the content provider reads and sends when no trickle sets a smaller
// piece.
constexpr std::size_t kPieceSize = 256 * 1024;

// The digest of `prefix` followed by the content of `file`, in lower-case hex.
std::string fileDigest(platform::Digest::Algorithm algorithm, const std::string& prefix,
                       const fs::path& file) {
  platform::Digest digest(algorithm);
  digest.update(prefix);
  std::ifstream input(file, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  // The last read comes up short and ends the loop, but gcount() still tells how many bytes it
  // delivered, so the tail is hashed too. When the size is a multiple of the buffer, one more read
  // adds 0 bytes.
  while (input) {
    input.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    digest.update(buffer.data(), static_cast<size_t>(input.gcount()));
  }
  return digest.finishHex();
}

std::string httpDate(std::time_t time) {
  // The text ends in a literal GMT, so the time must be split as UTC. The reentrant gmtime_r keeps
  // server threads from sharing one result buffer. Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

// Whether `relative` stays inside its root: no empty, "." or ".." component.
bool isPlainRelative(const std::string& relative) {
  if (relative.empty() || relative.front() == '/') return false;
  // Checks one component per round. "a/b" yields "a", then "b", and passes; "a/../b" fails at its
  // second component, and "a/" fails because the part after the slash is empty.
  for (size_t start = 0;;) {
    size_t slash = relative.find('/', start);
    std::string part = relative.substr(start, slash == std::string::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

void replyJSON(httplib::Response& response, int status, const json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json");
}

}  // namespace

struct LoopbackHub::Impl {
  Impl(fs::path root, Options options)
      : root(std::move(root)), options(options), server(options.lifetime) {}

  struct Trickle {
    std::size_t bytesPerPiece;
    std::chrono::milliseconds interval;
  };
  // What the next requests for one path do instead of the plain answer.
  struct Script {
    std::vector<Reply> replies;
    std::vector<Trickle> trickles;
    std::vector<std::size_t> drops;
  };

  // Counts one request in flight for as long as it lives.
  struct InFlight {
    explicit InFlight(Impl& hub) : hub(hub) {
      // Raises the maximum to at least `now`. A failed exchange reloads `seen`, so the loop ends
      // as soon as another thread has stored an equal or higher count: with now 3 and seen 2, a
      // concurrent 4 makes seen 4 and nothing is written.
      std::size_t now = ++hub.active;
      std::size_t seen = hub.maxActive.load();
      while (now > seen && !hub.maxActive.compare_exchange_weak(seen, now)) {
      }
    }
    ~InFlight() { --hub.active; }
    Impl& hub;
  };

  const fs::path root;
  const Options options;
  platform::testing::LoopbackServer server;

  mutable std::mutex mutex;
  std::vector<Request> recorded;
  // Keyed by path alone, so all pages of one listing draw from the same script.
  std::map<std::string, Script> scripts;
  Responder responder;
  std::atomic<std::size_t> active{0};
  std::atomic<std::size_t> maxActive{0};

  template <class T>
  std::optional<T> takeNext(const std::string& path, std::vector<T> Script::*list) {
    // Finding and removing the entry under one lock means two simultaneous requests cannot consume
    // the same one. `list` selects which of the three queues to use, and nullopt means that
    // nothing is scripted.
    std::lock_guard lock(mutex);
    auto found = scripts.find(path);
    if (found == scripts.end() || (found->second.*list).empty()) return std::nullopt;
    T next = (found->second.*list).front();
    (found->second.*list).erase((found->second.*list).begin());
    return next;
  }

  void start();
  void serveListing(const httplib::Request& request, httplib::Response& response);
  void serveFile(const httplib::Request& request, httplib::Response& response);
  json entryFor(const fs::path& file, const std::string& repoPath) const;
};

void LoopbackHub::Impl::start() {
  httplib::Server& http = server.server();
  http.set_pre_routing_handler([this](const httplib::Request& request,
                                      httplib::Response& response) {
    Request record;
    record.path = request.path;
    // The path arrives decoded, but the target is as sent, so the query is cut from there:
    // "/a?cursor=2" records "cursor=2".
    size_t question = request.target.find('?');
    if (question != std::string::npos) record.query = request.target.substr(question + 1);
    for (const auto& [name, value] : request.headers) {
      std::string lowered = name;
      std::transform(lowered.begin(), lowered.end(), lowered.begin(), ::tolower);
      // A field sent more than once keeps only one value here, the one visited last.
      record.headers[lowered] = value;
    }
    {
      // Recording comes before any answer is chosen, so injected replies and 404s are recorded as
      // well. The lock must be released before takeNext, which locks the same non-recursive mutex.
      std::lock_guard lock(mutex);
      recorded.push_back(record);
    }
    // The hub answers ranges itself; the server library must not apply them to its answers.
    const_cast<httplib::Request&>(request).ranges.clear();
    std::optional<Reply> injected = takeNext(request.path, &Script::replies);
    if (!injected) {
      Responder current;
      {
        // The responder is copied under the lock and called outside it, so it may call back into
        // the hub, for instance to inject a reply, without deadlock.
        std::lock_guard lock(mutex);
        current = responder;
      }
      if (current) injected = current(record);
    }
    // Unhandled passes the request on to the routes. It is not counted here, because the routes
    // count it themselves and it would otherwise count twice.
    if (!injected) return httplib::Server::HandlerResponse::Unhandled;
    InFlight counted(*this);
    response.status = injected->status;
    for (const auto& [name, value] : injected->headers) response.set_header(name, value);
    response.set_content(injected->body, injected->contentType);
    return httplib::Server::HandlerResponse::Handled;
  });
  http.Get(R"(/api/models/.*)", [this](const httplib::Request& request,
                                       httplib::Response& response) {
    InFlight counted(*this);
    serveListing(request, response);
  });
  http.Get(R"(/[^/]+/[^/]+/resolve/.*)", [this](const httplib::Request& request,
                                                 httplib::Response& response) {
    // No counter here: the body is sent after this handler returns, so serveFile makes one that
    // lives longer.
    serveFile(request, response);
  });
  // Starting comes last so that the handlers are in place before the first request.
  server.start();
}

json LoopbackHub::Impl::entryFor(const fs::path& file, const std::string& repoPath) const {
  // A folder's oid hashes only its path. It is stable between listings but does not change with
  // the folder's content.
  if (fs::is_directory(file)) {
    return json{{"type", "directory"}, {"oid", platform::Digest::sha1Hex("tree " + repoPath)},
                {"size", 0}, {"path", repoPath}};
  }
  std::uint64_t size = fs::file_size(file);
  json entry{{"type", "file"}, {"size", size}, {"path", repoPath}};
  // Git hashes a blob as "blob <size>", a NUL byte and the content. The NUL is appended as a
  // one-character string because inside a literal it would end the conversion to std::string.
  std::string blobPrefix = "blob " + std::to_string(size) + std::string(1, '\0');
  // With the default threshold of 1048576, a file of 1048575 bytes gets a plain blob oid and one
  // of 1048576 bytes gets an "lfs" entry.
  if (size < options.lfsThreshold) {
    entry["oid"] = fileDigest(platform::Digest::Algorithm::sha1, blobPrefix, file);
    return entry;
  }
  std::string sha = fileDigest(platform::Digest::Algorithm::sha256, "", file);
  std::string pointer = "version https://git-lfs.github.com/spec/v1\noid sha256:" + sha +
                        "\nsize " + std::to_string(size) + "\n";
  // For a large file git stores the small pointer text, so "oid" is the blob hash of that pointer,
  // while "size" stays the size of the real file. The pointer text must be exact to the byte, or
  // the hash changes.
  entry["oid"] = gitBlobSHA1(pointer);
  entry["lfs"] = json{{"oid", sha}, {"size", size}, {"pointerSize", pointer.size()}};
  return entry;
}

void LoopbackHub::Impl::serveListing(const httplib::Request& request,
                                     httplib::Response& response) {
  // The groups are owner, name, revision and folder. The revision is matched but not used, and the
  // folder group stays unmatched for the repository's root.
  static const std::regex kListing(R"(/api/models/([^/]+)/([^/]+)/tree/([^/]+)(?:/(.*))?)");
  std::smatch match;
  if (!std::regex_match(request.path, match, kListing)) {
    return replyJSON(response, 404, json{{"error", "Not Found"}});
  }
  std::string repo = match[1].str() + "/" + match[2].str();
  std::string folder = match[4].matched ? match[4].str() : "";
  // An empty folder means the root and skips the check, which would refuse it.
  if (!folder.empty() && !isPlainRelative(folder)) {
    return replyJSON(response, 404, json{{"error", "Entry not found"}});
  }
  fs::path directory = root / match[1].str() / match[2].str() / folder;
  if (!fs::is_directory(directory)) {
    return replyJSON(response, 404, json{{"error", "Entry not found"}});
  }
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(directory)) {
    names.push_back(item.path().filename().string());
  }
  // Directory iteration has no fixed order, and a cursor is an index into this list, so pages fit
  // together only when each request sorts the names the same way.
  std::sort(names.begin(), names.end());

  std::size_t first = 0;
  if (request.has_param("cursor")) first = std::stoul(request.get_param_value("cursor"));
  std::size_t count = options.pageSize == 0 ? names.size() : options.pageSize;
  // Five names with a pageSize of 2 give the ranges 0-1, 2-3 and 4, with cursors 2 and 4 in the
  // links and no link on the last page. A cursor past the end gives an empty array.
  std::size_t end = std::min(names.size(), first + count);
  json page = json::array();
  for (std::size_t i = first; i < end; ++i) {
    std::string repoPath = folder.empty() ? names[i] : folder + "/" + names[i];
    page.push_back(entryFor(directory / names[i], repoPath));
  }
  if (end < names.size()) {
    std::string next = "http://127.0.0.1:" + std::to_string(server.port()) + request.path +
                       "?cursor=" + std::to_string(end);
    response.set_header("Link", "<" + next + ">; rel=\"next\"");
  }
  replyJSON(response, 200, page);
}

void LoopbackHub::Impl::serveFile(const httplib::Request& request, httplib::Response& response) {
  // Shared because the content provider below holds a copy: the request counts as in flight until
  // the provider is released, not just until this method returns.
  auto counted = std::make_shared<InFlight>(*this);
  static const std::regex kResolve(R"(/([^/]+)/([^/]+)/resolve/([^/]+)/(.+))");
  std::smatch match;
  if (!std::regex_match(request.path, match, kResolve) || !isPlainRelative(match[4].str())) {
    return replyJSON(response, 404, json{{"error", "Entry not found"}});
  }
  fs::path file = root / match[1].str() / match[2].str() / match[4].str();
  if (!fs::is_regular_file(file)) {
    return replyJSON(response, 404, json{{"error", "Entry not found"}});
  }
  std::uint64_t size = fs::file_size(file);
  struct stat status {};
  ::stat(file.c_str(), &status);
  // Built from size and modification time without reading the content: 12 bytes changed at 100 s
  // and 5 ns give "12-100.5" in quotes.
  std::string etag = "\"" + std::to_string(size) + "-" + std::to_string(status.st_mtim.tv_sec) +
                     "." + std::to_string(status.st_mtim.tv_nsec) + "\"";
  response.set_header("ETag", etag);
  response.set_header("Last-Modified", httpDate(status.st_mtim.tv_sec));
  response.set_header("Accept-Ranges", "bytes");

  std::uint64_t start = 0;
  // `last` is inclusive; the test for 0 keeps the unsigned subtraction from wrapping.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  static const std::regex kRange(R"(bytes=(\d+)-(\d*))");
  std::smatch range;
  std::string rangeText = request.get_header_value("Range");
  // If-Range is compared with the ETag only, so a date there does not match. On a mismatch the
  // whole file goes out with 200, which keeps a client from joining new bytes to an old part.
  bool ifRangeMatches =
      !request.has_header("If-Range") || request.get_header_value("If-Range") == etag;
  // Other forms, such as "bytes=-5" or several ranges, do not match and get the whole file.
  if (std::regex_match(rangeText, range, kRange) && ifRangeMatches) {
    start = std::stoull(range[1].str());
    // For an empty file this holds for every start, so even "bytes=0-" gets 416.
    if (start >= size) {
      response.status = 416;
      response.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    // For a file of 100 bytes, "bytes=90-200" is clamped to last 99, which gives "bytes 90-99/100"
    // and a length of 10.
    if (range[2].length() > 0) last = std::min<std::uint64_t>(std::stoull(range[2].str()), last);
    response.status = 206;
    response.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                             std::to_string(last) + "/" + std::to_string(size));
  } else {
    response.status = 200;
  }
  // Without this return an empty file would get a length of 0 - 0 + 1 = 1.
  if (size == 0) {
    response.set_content("", "application/octet-stream");
    return;
  }
  std::uint64_t length = last - start + 1;

  // Scripts are taken only once a body is certain, so 404, 416 and empty-file answers leave them
  // queued. One download can take a trickle and a drop together.
  std::optional<Trickle> trickle = takeNext(request.path, &Script::trickles);
  std::optional<std::size_t> dropAt = takeNext(request.path, &Script::drops);
  // The provider is stored as a copyable function and a stream cannot be copied, hence the shared
  // pointer.
  auto input = std::make_shared<std::ifstream>(file, std::ios::binary);
  response.set_content_provider(
      static_cast<size_t>(length), "application/octet-stream",
      [this, input, start, trickle, dropAt, counted](size_t offset, size_t remaining,
                                                     httplib::DataSink& sink) {
        std::size_t piece = trickle ? trickle->bytesPerPiece : kPieceSize;
        piece = std::min(piece, remaining);
        // Returning false before the promised length is reached ends the connection. A drop at
        // 300000 sends 262144 bytes, then 37856, then stops. The count runs from the start of this
        // body, not of the file.
        if (dropAt) {
          if (offset >= *dropAt) return false;
          piece = std::min(piece, *dropAt - offset);
        }
        // The first piece goes out at once; the wait comes before each later one, and a pause that
        // returns false ends the body.
        if (trickle && offset > 0 && !server.pause(trickle->interval)) return false;
        std::vector<char> buffer(piece);
        // `offset` is relative to the body, so the range's start is added to find the place in the
        // file.
        input->seekg(static_cast<std::streamoff>(start + offset));
        input->read(buffer.data(), static_cast<std::streamsize>(piece));
        return sink.write(buffer.data(), static_cast<size_t>(input->gcount()));
      });
}

LoopbackHub::LoopbackHub(fs::path root) : LoopbackHub(std::move(root), Options()) {}

// root_ is declared before impl_ and so is already set when Impl is built from it; the parameter
// has been moved from by then.
LoopbackHub::LoopbackHub(fs::path root, Options options)
    : root_(std::move(root)), impl_(std::make_unique<Impl>(root_, options)) {
  impl_->start();
}

// The server must stop before Impl is destroyed, because Impl's mutex, records and scripts are
// declared after the server and so go first, while its handlers use them.
LoopbackHub::~LoopbackHub() { stop(); }

std::string LoopbackHub::baseURL() const { return impl_->server.baseURL(); }

void LoopbackHub::setResponder(Responder responder) {
  std::lock_guard lock(impl_->mutex);
  impl_->responder = std::move(responder);
}

// Replies queue behind earlier ones: A with a count of 2 and then B answer A, A, B.
void LoopbackHub::injectReply(const std::string& path, Reply reply, int count) {
  std::lock_guard lock(impl_->mutex);
  for (int i = 0; i < count; ++i) impl_->scripts[path].replies.push_back(reply);
}

void LoopbackHub::trickle(const std::string& path, std::size_t bytesPerPiece,
                          std::chrono::milliseconds interval, int count) {
  std::lock_guard lock(impl_->mutex);
  for (int i = 0; i < count; ++i) {
    impl_->scripts[path].trickles.push_back({bytesPerPiece, interval});
  }
}

void LoopbackHub::dropAfter(const std::string& path, std::size_t bytes, int count) {
  std::lock_guard lock(impl_->mutex);
  for (int i = 0; i < count; ++i) impl_->scripts[path].drops.push_back(bytes);
}

std::vector<LoopbackHub::Request> LoopbackHub::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::vector<LoopbackHub::Request> LoopbackHub::requests(const std::string& path) const {
  std::vector<Request> matching;
  // The temporary copy lives until the loop ends, so its elements can be moved out without
  // touching the hub's records.
  for (Request& request : requests()) {
    if (request.path == path) matching.push_back(std::move(request));
  }
  return matching;
}

std::size_t LoopbackHub::maxConcurrentRequests() const { return impl_->maxActive.load(); }

void LoopbackHub::stop() { impl_->server.stop(); }

std::string LoopbackHub::listingPath(const std::string& repo, const std::string& revision,
                                     const std::string& folder) {
  // Nothing is percent-encoded, which suits scripts, as they are looked up by decoded path.
  std::string path = "/api/models/" + repo + "/tree/" + revision;
  return folder.empty() ? path : path + "/" + folder;
}

std::string LoopbackHub::resolvePath(const std::string& repo, const std::string& revision,
                                     const std::string& file) {
  return "/" + repo + "/resolve/" + revision + "/" + file;
}

std::string LoopbackHub::gitBlobSHA1(const std::string& content) {
  std::string blob = "blob " + std::to_string(content.size()) + std::string(1, '\0') + content;
  return platform::Digest::sha1Hex(blob);
}

std::string LoopbackHub::sha256(const std::string& content) {
  return platform::Digest::sha256Hex(content);
}

}  // namespace sonarelle::testing
