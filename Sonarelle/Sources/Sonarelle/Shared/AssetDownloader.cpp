/*
 * Fetches one asset over a URL session and puts it at its destination, or returns its bytes.
 * ensure first settles whether an existing item will do, then creates the directory, fetches in
 * the descriptor's transfer mode, checks the status and only then calls the writer or mover. A
 * refused answer therefore never reaches the destination. Temporary files belong to ensure until
 * the mover has succeeded, and each failure after the download removes them.
 */
#include "Shared/AssetDownloader.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "Foundation/FileError.h"
#include "Foundation/FileManager.h"
#include "Foundation/FileWriting.h"
#include "Foundation/UUID.h"
#include "Networking/URLSession.h"
#include "Shared/AppLogger.h"

namespace fs = std::filesystem;

namespace sonarelle::AssetDownloader {

namespace {

// The -1 that stands for an answer without an HTTP status falls outside the range and counts as a
// failure.
bool isSuccess(int status) { return status >= 200 && status <= 299; }

// rename(2) over `destination`; throws FileError with the errno.
void renameOver(const fs::path& source, const fs::path& destination) {
  std::error_code error;
  fs::rename(source, destination, error);
  if (error) {
    throw platform::FileError::fromErrno(error.value(), platform::FileAccess::writing,
                                         destination.string(), "move");
  }
}

}  // namespace

void defaultDataWriter(const platform::Data& bytes, const platform::URL& destination) {
  platform::writeAtomically(destination.path(), bytes.view());
}

void defaultFileMover(const platform::URL& temporaryFile, const platform::URL& destination) {
  const fs::path source = temporaryFile.path();
  const fs::path target = destination.path();
  std::error_code error;
  fs::rename(source, target, error);
  if (!error) return;
  // EXDEV means that source and target are on different file systems, where rename cannot work.
  // Any other error is final and is reported with the target's path.
  if (error.value() != EXDEV) {
    throw platform::FileError::fromErrno(error.value(), platform::FileAccess::writing,
                                         target.string(), "move");
  }
  // Another file system: copy beside the destination first, so the last step is still a rename.
  fs::path staging = target;
  // The staging name is the target's plus a random UUID, so concurrent moves to one target do not
  // write to the same staging file. It lies in the target's directory, which keeps the last rename
  // within one file system.
  staging += ".";
  staging += platform::UUID::random().uuidString();
  staging += ".tmp";
  try {
    platform::FileManager::copyItem(source, staging);
    renameOver(staging, target);
  } catch (...) {
    // Cleanup uses the non-throwing remove so that the original exception is the one that reaches
    // the caller.
    std::error_code ignored;
    fs::remove(staging, ignored);
    throw;
  }
  // The target is complete by now, so failing to delete the source is not reported as a failed
  // move.
  fs::remove(source, error);
}

Error Error::invalidResponse(std::string description, int statusCode) {
  return Error(Kind::invalidResponse, std::move(description), statusCode);
}

// The kind doubles as the numeric code of the base error, so the order of the enumerators is
// visible to callers that read codes.
Error::Error(Kind kind, std::string description, int statusCode)
    : platform::Error("Sonarelle.AssetDownloader.Error", static_cast<long>(kind)),
      kind_(kind),
      description_(std::move(description)),
      statusCode_(statusCode) {}

std::string Error::errorDescription() const {
  return "Unexpected response (status " + std::to_string(statusCode_) + ") while downloading " +
         description_;
}

std::shared_ptr<const platform::Error> Error::clone() const {
  return std::make_shared<Error>(*this);
}

platform::URL ensure(const Descriptor& descriptor, platform::URLSession& session,
                     const AppLogger& logger) {
  const fs::path destination = descriptor.destinationURL.path();
  // Only existence is tested, not size or content. On this path nothing is logged, no directory is
  // created and the session is not used.
  if (descriptor.skipIfExists && platform::FileManager::fileExists(destination)) {
    return descriptor.destinationURL;
  }
  platform::FileManager::createDirectory(destination.parent_path(), true);
  logger.info("Downloading " + descriptor.description + "\u2026");

  const platform::URLRequest request(descriptor.remoteURL);
  // The variant has two alternatives, so when this one is absent the std::get in the other branch
  // cannot throw.
  if (const auto* data = std::get_if<TransferMode::Data>(&descriptor.transferMode.value())) {
    auto [body, response] = session.data(request);
    if (!isSuccess(response.statusCode())) {
      throw Error::invalidResponse(descriptor.description, response.statusCode());
    }
    data->writer(body, descriptor.destinationURL);
  } else {
    const auto& file = std::get<TransferMode::File>(descriptor.transferMode.value());
    auto [temporary, response] = session.download(request);
    if (!isSuccess(response.statusCode())) {
      // The session has already stored the body of the refused answer in a temporary file, which
      // has to go before the error is thrown.
      std::error_code ignored;
      fs::remove(temporary.path(), ignored);
      throw Error::invalidResponse(descriptor.description, response.statusCode());
    }
    try {
      file.mover(temporary, descriptor.destinationURL);
    } catch (...) {
      // The downloaded copy is ours until it is moved; a failed move must not leave it behind.
      std::error_code ignored;
      fs::remove(temporary.path(), ignored);
      throw;
    }
  }
  logger.info("Cached " + descriptor.description + " at " + destination.string());
  return descriptor.destinationURL;
}

platform::Data fetchData(const platform::URL& url, const std::string& description,
                         platform::URLSession& session, const AppLogger& logger) {
  // Logged at debug level, unlike the info lines of ensure, and with the full URL.
  logger.debug("Fetching " + description + " from " + url.absoluteString());
  auto [body, response] = session.data(platform::URLRequest(url));
  if (!isSuccess(response.statusCode())) {
    throw Error::invalidResponse(description, response.statusCode());
  }
  return body;
}

}  // namespace sonarelle::AssetDownloader
