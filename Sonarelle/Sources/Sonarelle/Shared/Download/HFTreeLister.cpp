/*
 * Walks a repository's folder tree through paged JSON listings and flattens it into one vector of
 * files. listTree builds a single-use Listing whose listFolder fetches a page, checks its shape
 * and hands the entries to visitEntries, which calls listFolder again for an admitted folder
 * before it moves on to the next entry. The visited pages, the entry count and the result vector
 * are shared by the whole recursion, so the page and entry bounds apply to the call and not to a
 * single folder. Pages come in only through the Fetch callable, which fetch() can build over a
 * session.
 */
#include "Shared/Download/HFTreeLister.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <set>

#include "Foundation/JSONCoding.h"
#include "ModelRegistry/ModelRegistry.h"
#include "Networking/URLOrigin.h"
#include "Networking/URLSession.h"
#include "Shared/AppLogger.h"
#include "Shared/Download/DownloadError.h"
#include "Shared/Download/HFClient.h"

namespace sonarelle::HFTreeLister {

namespace {

using nlohmann::json;

// Seconds a listing request may stay idle.
constexpr double kListingTimeout = 1800;

// Model repositories nest a few folders deep and hold at most thousands of files. A listing past
// these bounds comes from a broken or hostile hub: without them its folders would recurse until
// the stack overflows and its next-page links would be followed for ever.
constexpr int kMaxFolderDepth = 64;
constexpr int kMaxPages = 10'000;
constexpr std::size_t kMaxEntries = 1'000'000;

std::string folderLabel(std::string_view folder) {
  return folder.empty() ? "repo root" : std::string(folder);
}

// Whether `path` is a plain relative path (no empty, "." or ".." component, no backslash or NUL)
// strictly inside `folder`, the root when empty.
bool liesInside(const std::string& path, std::string_view folder) {
  if (path.empty() || path.front() == '/') return false;
  // A backslash is a separator on Windows and a NUL ends the path in C calls, so either could make
  // the path used later differ from the text checked here.
  if (path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) return false;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    // The last component has no slash after it, and npos as the length makes substr take the rest.
    // "a//b" yields an empty second component and "a/" an empty last one, so both are rejected.
    size_t length = slash == std::string::npos ? path.npos : slash - start;
    std::string_view component = std::string_view(path).substr(start, length);
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (folder.empty()) return true;
  // The slash test keeps out siblings that share a prefix: for folder "a/b", the path "a/bc/x"
  // matches three characters but has 'c' at index 3. The size test comes first, so that index
  // exists and something follows the slash.
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

json parsedJSON(const platform::Data& body) {
  try {
    return json::parse(body.begin(), body.end());
  } catch (const json::exception&) {  // a number beyond double's range as well
    throw platform::jsonReadCorruptError();
  }
}

RemoteFile remoteFile(const std::string& path, const json& entry) {
  RemoteFile file;
  file.path = path;
  auto size = entry.find("size");
  if (size != entry.end() && size->is_number_integer()) {
    // Converting an unsigned value above the int64 maximum would wrap to a negative one, so
    // 9223372036854775808 leaves the size at its default. Negative numbers are parsed as signed
    // and go through unchanged.
    bool fits = !size->is_number_unsigned() ||
                size->get<std::uint64_t>() <=
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (fits) file.size = size->get<std::int64_t>();
  }
  auto lfs = entry.find("lfs");
  if (lfs != entry.end()) {
    if (lfs->is_object()) {
      auto oid = lfs->find("oid");
      if (oid != lfs->end() && oid->is_string()) {
        file.contentID = RemoteFile::ContentID::lfsSHA256(oid->get<std::string>());
      }
    }
    // With Git LFS the blob in the repository is a pointer file, so the entry's own oid would not
    // describe the content. An "lfs" key without a usable oid therefore leaves contentID unset.
    return file;
  }
  auto oid = entry.find("oid");
  if (oid != entry.end() && oid->is_string()) {
    file.contentID = RemoteFile::ContentID::gitBlobSHA1(oid->get<std::string>());
  }
  return file;
}

// One listTree call: its pages seen so far (across all its folders) and its files.
class Listing {
 public:
  Listing(std::string_view repo, std::string_view revision, const Include& include,
          const Fetch& fetch)
      : repo_(repo), revision_(revision), include_(include), fetch_(fetch) {}

  // `depth` counts the folders between the one listed first and `folder`.
  void listFolder(const std::string& folder, int depth);
  // Moves the result out, so it is meant to be called once, after the walk has finished.
  std::vector<RemoteFile> takeFiles() { return std::move(files_); }

 private:
  void visitEntries(const json& entries, const std::string& folder, int depth);
  [[noreturn]] void refuse(const std::string& reason) const;

  const std::string repo_;
  const std::string revision_;
  // Held by reference: both callables must outlive the Listing, which holds in listTree because
  // the Listing is a local there.
  const Include& include_;
  const Fetch& fetch_;
  // Absolute URLs of the pages requested. A link into a page that another folder has already read
  // counts as a repeat too.
  std::set<std::string> visitedPages_;
  std::vector<RemoteFile> files_;
  std::size_t entriesSeen_ = 0;
};

void Listing::refuse(const std::string& reason) const {
  logger().warning("Listing of " + repo_ + " " + reason + "; refusing it.");
  throw DownloadError::invalidResponse();
}

void Listing::listFolder(const std::string& folder, int depth) {
  std::string subPath = "tree/" + revision_;
  if (!folder.empty()) subPath += "/" + folder;
  platform::URL first = ModelRegistry::apiModels(repo_, subPath);
  // Without an origin for the first page there is nothing to compare a next link with, so the
  // folder's paging then ends after one page.
  std::optional<platform::URLOrigin> origin = platform::URLOrigin::of(first);

  std::optional<platform::URL> page = first;
  int pagesFetched = 0;
  while (page) {
    // The insert both records the page and detects a repeat before any request is made. Files
    // gathered so far are kept, unlike in the refusals below.
    if (!visitedPages_.insert(page->absoluteString()).second) {
      logger().warning("Pagination cursor for " + folderLabel(folder) + " repeats " +
                       page->absoluteString() + "; stopping after " +
                       std::to_string(pagesFetched) + " page(s).");
      break;
    }
    // The set grows by one for each new page, so page 10,000 is still fetched and page 10,001 is
    // refused before its request.
    if (visitedPages_.size() > static_cast<std::size_t>(kMaxPages)) {
      refuse("takes more than " + std::to_string(kMaxPages) + " pages");
    }
    ++pagesFetched;
    auto [body, response] = fetch_(*page);
    int status = response.statusCode();
    if (status == 429 || status == 503) {
      std::string what = folder.empty() ? "listing files" : "listing files in " + folder;
      throw DownloadError::rateLimited(
          status, "Rate limited while " + what + " (HTTP " + std::to_string(status) + ")");
    }
    HFClient::validateJSONResponse(body, folder);
    json entries = parsedJSON(body);
    if (!entries.is_array()) throw DownloadError::invalidResponse();
    // The whole page is checked before visitEntries runs, so a malformed element cannot leave a
    // page half visited.
    for (const json& entry : entries) {
      if (!entry.is_object()) throw DownloadError::invalidResponse();
    }
    // Counted before filtering, so entries the caller turns down use up the bound as well.
    entriesSeen_ += entries.size();
    if (entriesSeen_ > kMaxEntries) refuse("holds more than " + std::to_string(kMaxEntries) + " entries");
    // Admitted sub-folders are listed in full inside this call, before this folder's next page is
    // requested, and the parsed page stays in memory meanwhile.
    visitEntries(entries, folder, depth);

    std::optional<platform::URL> next = HFClient::nextPageURL(response);
    if (next && (!origin || platform::URLOrigin::of(*next) != origin)) {
      logger().warning("Pagination cursor for " + folderLabel(folder) + " leaves the hub for " +
                       next->absoluteString() + "; stopping after " +
                       std::to_string(pagesFetched) + " page(s).");
      break;
    }
    page = next;
  }
}

void Listing::visitEntries(const json& entries, const std::string& folder, int depth) {
  for (const json& entry : entries) {
    auto path = entry.find("path");
    auto type = entry.find("type");
    if (path == entry.end() || !path->is_string() || type == entry.end() || !type->is_string()) {
      continue;
    }
    // These references point into `entries`, which the calling listFolder keeps alive through the
    // recursion below.
    const std::string& entryPath = path->get_ref<const std::string&>();
    const std::string& entryType = type->get_ref<const std::string&>();
    bool isDirectory = entryType == "directory";
    if (!isDirectory && entryType != "file") continue;
    // A path the hub made up must not lead anywhere but below the folder asked for.
    if (!liesInside(entryPath, folder)) throw DownloadError::invalidResponse();
    // The filter runs after the containment check, so a bad path fails the listing even where the
    // filter would have dropped it.
    if (!include_(entryPath, isDirectory)) continue;
    if (isDirectory) {
      // The folder listed first has depth 0, so a folder at depth 64 is still listed and an
      // admitted folder inside it is refused.
      if (depth == kMaxFolderDepth) {
        refuse("nests folders more than " + std::to_string(kMaxFolderDepth) + " deep at " + entryPath);
      }
      listFolder(entryPath, depth + 1);
    } else {
      files_.push_back(remoteFile(entryPath, entry));
    }
  }
}

}  // namespace

std::vector<RemoteFile> listTree(std::string_view repoRemotePath, std::string_view revision,
                                 std::string_view startingAt, const Include& include,
                                 const Fetch& fetch) {
  Listing listing(repoRemotePath, revision, include, fetch);
  listing.listFolder(std::string(startingAt), 0);
  return listing.takeFiles();
}

Fetch fetch(std::shared_ptr<platform::URLSession> session) {
  // The captured shared_ptr keeps the session alive as long as a copy of the callable exists.
  return [session = std::move(session)](const platform::URL& url) {
    if (HFClient::offlineMode()) {
      throw DownloadError::networkDisabled("listTree(" + url.path() + ")");
    }
    return session->data(HFClient::authorizedRequest(url, kListingTimeout));
  };
}

const AppLogger& logger() {
  // Allocated once and never freed, so the logger stays usable while static objects are destroyed
  // at exit.
  static const AppLogger* const value = new AppLogger("HFTreeLister");
  return *value;
}

}  // namespace sonarelle::HFTreeLister
