// LoopbackHub is a model hub for tests. It serves repositories from a directory tree
// (<root>/<owner>/<name>/…) over HTTP on 127.0.0.1 with the hub's two routes:
//   GET /api/models/<owner>/<name>/tree/<revision>[/<folder>]   one folder as a JSON array of
//       entries ("type", "path", "size", "oid", and "lfs" for files of at least lfsThreshold
//       bytes), sorted by name, pageSize entries per page with a Link header to the next;
//   GET /<owner>/<name>/resolve/<revision>/<path>               the file, with a strong ETag,
//       Last-Modified, Range ("bytes=N-" or "bytes=N-M"), If-Range and 416 past the end.
// Any revision is accepted. Tests script what a path answers next: an injected reply (any status,
// fields and body, for listing pages too), a trickle (a few bytes per real-time interval) or a
// connection dropped after some bytes. The hub records every request, counts requests in flight,
// and stops by itself when its lifetime is over.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sonarelle::testing {

class LoopbackHub {
 public:
  struct Options {
    std::chrono::milliseconds lifetime = std::chrono::seconds(60);
    // Entries per listing page; 0 puts a whole folder on one page.
    std::size_t pageSize = 0;
    // Files of at least this many bytes are listed as large-file objects.
    std::uint64_t lfsThreshold = 1 << 20;
  };

  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string contentType = "application/json";
  };

  struct Request {
    std::string path;   // decoded, without the query
    std::string query;  // as sent, without "?"
    std::map<std::string, std::string> headers;  // names in lower case
  };

  explicit LoopbackHub(std::filesystem::path root);
  LoopbackHub(std::filesystem::path root, Options options);
  ~LoopbackHub();
  LoopbackHub(const LoopbackHub&) = delete;
  LoopbackHub& operator=(const LoopbackHub&) = delete;

  // "http://127.0.0.1:<port>", the value for REGISTRY_URL.
  std::string baseURL() const;
  const std::filesystem::path& root() const { return root_; }

  // The next `count` requests for `path` get `reply` in place of what the hub would answer.
  void injectReply(const std::string& path, Reply reply, int count = 1);
  // Every request no injected reply answers goes to `responder` first; what it returns is sent
  // in place of the hub's answer (nothing: the hub answers). For hubs without end, such as
  // folders nested without limit. It runs on the server's threads.
  using Responder = std::function<std::optional<Reply>(const Request&)>;
  void setResponder(Responder responder);
  // The next `count` downloads of `path` send `bytesPerPiece` bytes, then wait `interval`, until
  // done or the client leaves.
  void trickle(const std::string& path, std::size_t bytesPerPiece,
               std::chrono::milliseconds interval, int count = 1);
  // The next `count` downloads of `path` close the connection after `bytes` bytes of the body.
  void dropAfter(const std::string& path, std::size_t bytes, int count = 1);

  // Every request so far, in arrival order, or those for `path`.
  std::vector<Request> requests() const;
  std::vector<Request> requests(const std::string& path) const;
  // The most requests that were in flight at one time, bodies being sent included.
  std::size_t maxConcurrentRequests() const;

  // Stops serving; the destructor does it too.
  void stop();

  // The path part of a listing and of a download URL, for scripting.
  static std::string listingPath(const std::string& repo, const std::string& revision,
                                 const std::string& folder = "");
  static std::string resolvePath(const std::string& repo, const std::string& revision,
                                 const std::string& file);

  // The git blob SHA-1 and the SHA-256 of `content`, in lower-case hex, as the listing gives them.
  static std::string gitBlobSHA1(const std::string& content);
  static std::string sha256(const std::string& content);

 private:
  struct Impl;
  std::filesystem::path root_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sonarelle::testing
