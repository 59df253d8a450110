// DownloadProgress is what the hub's download and load operations hand to a caller's progress
// handler: a fraction of the whole operation and the phase it is in. Handlers may be called from
// any thread, including a transfer's delegate queue.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

namespace sonarelle {

class DownloadPhase {
 public:
  struct Listing {
    bool operator==(const Listing&) const = default;
  };
  struct Downloading {
    int completedFiles = 0;
    int totalFiles = 0;
    bool operator==(const Downloading&) const = default;
  };
  struct Compiling {
    std::string modelName;
    bool operator==(const Compiling&) const = default;
  };

  // The hub's file list is being read.
  static DownloadPhase listing() { return DownloadPhase(Listing{}); }
  // Files are being transferred.
  static DownloadPhase downloading(int completedFiles, int totalFiles) {
    return DownloadPhase(Downloading{completedFiles, totalFiles});
  }
  // A model is being compiled or loaded.
  static DownloadPhase compiling(std::string modelName) {
    return DownloadPhase(Compiling{std::move(modelName)});
  }

  const std::variant<Listing, Downloading, Compiling>& value() const { return value_; }
  bool operator==(const DownloadPhase&) const = default;

 private:
  explicit DownloadPhase(std::variant<Listing, Downloading, Compiling> value)
      : value_(std::move(value)) {}

  std::variant<Listing, Downloading, Compiling> value_;
};

struct DownloadProgress {
  double fractionCompleted = 0;  // 0 to 1
  DownloadPhase phase = DownloadPhase::listing();

  bool operator==(const DownloadProgress&) const = default;
};

// A caller's progress handler; an empty function means nobody listens.
using DownloadProgressHandler = std::function<void(const DownloadProgress&)>;

// Live byte progress of one file: the bytes on disk so far (a resumed file's offset included)
// and the expected total, -1 when unknown.
using ByteProgressCallback = std::function<void(std::int64_t written, std::int64_t expected)>;

}  // namespace sonarelle
