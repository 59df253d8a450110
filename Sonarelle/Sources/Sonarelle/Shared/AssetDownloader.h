// AssetDownloader fetches single auxiliary assets (any file with a known URL) onto disk: one
// plain request on the caller's session, any 2xx answer accepted, and the result handed to a
// writer (bytes in memory) or a mover (a downloaded temporary file). Unlike the model hub's
// downloads it has no retries, resume, offline switch, authorisation or content checks.
// Everything here may be called from any thread; writers and movers must allow that too.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "Foundation/Data.h"
#include "Foundation/Error.h"
#include "Foundation/URL.h"

namespace platform {
class URLSession;
}

namespace sonarelle {

class AppLogger;

namespace AssetDownloader {

// Stores fetched bytes at the destination.
using DataWriter = std::function<void(const platform::Data& bytes, const platform::URL& destination)>;
// Puts a downloaded temporary file at the destination.
using FileMover =
    std::function<void(const platform::URL& temporaryFile, const platform::URL& destination)>;

class TransferMode {
 public:
  struct Data {
    DataWriter writer;
  };
  struct File {
    FileMover mover;
  };

  // The asset is fetched into memory and handed to `writer`.
  static TransferMode data(DataWriter writer) { return TransferMode(Data{std::move(writer)}); }
  // The asset is downloaded into a temporary file and handed to `mover`.
  static TransferMode file(FileMover mover) { return TransferMode(File{std::move(mover)}); }

  const std::variant<Data, File>& value() const { return value_; }

 private:
  explicit TransferMode(std::variant<Data, File> value) : value_(std::move(value)) {}

  std::variant<Data, File> value_;
};

struct Descriptor {
  std::string description;      // names the asset in log lines and errors
  platform::URL remoteURL;
  platform::URL destinationURL;  // a file URL
  bool skipIfExists;             // an existing item at the destination is accepted as it is
  TransferMode transferMode;
};

// Writes the bytes to the destination atomically (a temporary file renamed over it).
void defaultDataWriter(const platform::Data& bytes, const platform::URL& destination);
// Renames the temporary file over the destination, so an old file is replaced in one step and
// never lost to a failed move (across file systems through a copy beside the destination).
void defaultFileMover(const platform::URL& temporaryFile, const platform::URL& destination);

class Error : public platform::Error {
 public:
  enum class Kind { invalidResponse };

  // statusCode is -1 when the answer was not an HTTP response.
  static Error invalidResponse(std::string description, int statusCode);

  Kind kind() const { return kind_; }
  const std::string& description() const { return description_; }
  int statusCode() const { return statusCode_; }

  // "Unexpected response (status " statusCode ") while downloading " description.
  std::string errorDescription() const override;
  std::shared_ptr<const platform::Error> clone() const override;

 private:
  Error(Kind kind, std::string description, int statusCode);

  Kind kind_;
  std::string description_;
  int statusCode_;
};

// Makes sure the asset is at its destination and returns the destination. Creates the parent
// directory, fetches, stores and logs "Downloading <description>…" and "Cached <description> at
// <path>". Throws Error::invalidResponse for an answer outside 2xx (nothing is stored), the
// session's transport errors, and what creating the directory or storing throws.
platform::URL ensure(const Descriptor& descriptor, platform::URLSession& session,
                     const AppLogger& logger);

// The body of `url` for a 2xx answer; Error::invalidResponse otherwise. Transport errors pass
// through unchanged.
platform::Data fetchData(const platform::URL& url, const std::string& description,
                         platform::URLSession& session, const AppLogger& logger);

}  // namespace AssetDownloader

}  // namespace sonarelle
