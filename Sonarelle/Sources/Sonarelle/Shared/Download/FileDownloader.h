// FileDownloader moves single files from the model hub to disk, each attempt wrapped in the
// retry policy and refused in offline mode:
//   - fetchData: a small file into memory;
//   - download: a large file streamed into "<file>.partial", whose server validator is kept in
//     "<file>.partial.etag", so the next attempt or the next run resumes with Range and If-Range.
//     A stall watchdog cancels a transfer that stops making progress; the next attempt resumes
//     from the bytes on disk. The caller moves the returned, validated partial file into place.
// Both refuse error pages (an HTML content type or body, an empty body) and sizes other than the
// published one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Foundation/Data.h"
#include "Foundation/URL.h"
#include "Networking/HTTPURLResponse.h"
#include "Networking/URLRequest.h"
#include "Networking/URLSessionConfiguration.h"
#include "Shared/Download/DownloadConfig.h"
#include "Shared/Download/DownloadProgress.h"

namespace sonarelle {

class AppLogger;

namespace FileDownloader {

// The body of `url`, fetched with the hub's authorisation on the shared session (or a session
// from `configuration`). `description` names the file in errors and retry lines. Throws
// DownloadError (rateLimited for 429 and 503, downloadFailed for another non-2xx, invalidArtifact
// for an HTML or empty answer, networkDisabled "fetchFile(<description>)") or the transport's
// error, after the retries.
platform::Data fetchData(const platform::URL& url, const std::string& description,
                         int maxAttempts, double minBackoff,
                         const std::optional<platform::URLSessionConfiguration>& configuration =
                             std::nullopt);

// Downloads `request` into the partial file (`partialFileURL`, else a new
// "<temporary directory>/<UUID>.partial") and returns its URL once it passed
// validateDownloadedArtifact. `path` is the repository path, for messages; `expectedSize` the
// published size, below 1 when unknown. A partial file of the expected size with a validator is
// checked and returned without any request. `onProgress` gets the bytes on disk and the expected
// total after every piece, on the transfer's delegate queue. Only config's stall fields are used.
platform::URL download(const platform::URLRequest& request, const std::string& path,
                       std::int64_t expectedSize, std::optional<platform::URL> partialFileURL,
                       ByteProgressCallback onProgress, int maxAttempts, double minBackoff,
                       const DownloadConfig& config,
                       const std::optional<platform::URLSessionConfiguration>& configuration =
                           std::nullopt);

// Throws DownloadError::invalidArtifact when `response` (if given) has an HTML content type, the
// file is missing or empty, its first 512 bytes look like HTML, or expectedSize >= 1 and the
// file's size differs from it.
void validateDownloadedArtifact(const platform::URL& file,
                                const platform::HTTPURLResponse* response,
                                const std::string& path, std::int64_t expectedSize);

// The downloads' logger, category "DownloadUtils".
const AppLogger& logger();

}  // namespace FileDownloader

}  // namespace sonarelle
