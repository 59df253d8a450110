// HFTreeLister lists the files of a hub repository, or of one folder in it, at a revision: it
// pages through the hub's tree listing (the Link header's next page) and descends, depth first,
// into the sub-folders the caller admits. Listings are outside input: an entry whose path is not
// a plain relative path strictly inside the folder being listed fails the listing, and a next
// page on another origin than the first page's ends that folder's paging, so the access token
// never leaves the hub.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Foundation/Data.h"
#include "Foundation/URL.h"
#include "Networking/HTTPURLResponse.h"
#include "Shared/Download/RemoteFile.h"

namespace platform {
class URLSession;
}

namespace sonarelle {

class AppLogger;

namespace HFTreeLister {

// The transport: one page URL to its body and response.
using Fetch =
    std::function<std::pair<platform::Data, platform::HTTPURLResponse>(const platform::URL&)>;
// The caller's filter: a repository-relative path and whether it is a folder; true admits it.
using Include = std::function<bool(const std::string& path, bool isDirectory)>;

// The files under `startingAt` ("" for the root; no leading or trailing "/") of repository
// `repoRemotePath` ("owner/name", rewritten by ModelRegistry::mapRepoPath) at `revision`, page
// after page and entry after entry, an admitted folder's files at the folder's place. `include`
// sees every file and folder entry of every page read. Throws DownloadError::rateLimited for a
// 429 or 503 page, htmlErrorResponse for an HTML body, invalidResponse for JSON that is not an
// array of objects or for an entry path outside the folder, the JSON parser's error for a body
// that is not JSON, ModelRegistry::Error, and whatever `fetch` throws. A page URL that comes back
// ends that folder's listing with a warning. A listing that nests admitted folders more than 64
// below `startingAt`, takes more than 10,000 pages or holds more than 1,000,000 entries (all
// folders together) fails with a warning and invalidResponse.
std::vector<RemoteFile> listTree(std::string_view repoRemotePath, std::string_view revision,
                                 std::string_view startingAt, const Include& include,
                                 const Fetch& fetch);

// The standard transport over `session`: refused in offline mode (networkDisabled
// "listTree(<page path>)"), else an authorised GET with 1800 s of idle time.
Fetch fetch(std::shared_ptr<platform::URLSession> session);

// The lister's logger, category "HFTreeLister".
const AppLogger& logger();

}  // namespace HFTreeLister

}  // namespace sonarelle
