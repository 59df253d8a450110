// LFM3AudioError is the error of every part of the audio language-model recogniser: loading its
// model set, building its objects and transcribing. Each case carries the payload its fixed
// description needs. Only lowDiskSpace asks the model hub to keep the downloaded files: the
// load failed because the disk ran short, which a fresh download cannot mend.
#pragma once

#include <cstdint>
#include <string>

#include "Shared/ComponentError.h"
#include "Shared/Download/ModelCachePreservingError.h"

namespace sonarelle {

class LFM3AudioError : public ComponentError<LFM3AudioError>, public ModelCachePreservingError {
 public:
  // In declaration order; the code of the error is the case's index.
  enum class Kind {
    unsupportedPlatform,  // message: the description itself
    modelNotFound,        // message: what is missing
    invalidModel,         // message: what is wrong
    contextFull,          // needed, available: positions
    processingFailed,     // message: what failed
    lowDiskSpace,         // freeBytes, message: the load error's description
    speechNotLoaded,
    liveSessionActive,
    noLiveSession,
  };

  // The one message the recogniser gives unsupportedPlatform.
  static constexpr const char* kCoreAIUnsupportedMessage =
      "The LFM3-Audio Core AI backend needs macOS 27 / iOS 27 (Core AI); use .coreML";

  static LFM3AudioError unsupportedPlatform(std::string message);
  static LFM3AudioError modelNotFound(std::string what);
  static LFM3AudioError invalidModel(std::string what);
  static LFM3AudioError contextFull(std::int64_t needed, std::int64_t available);
  static LFM3AudioError processingFailed(std::string what);
  static LFM3AudioError lowDiskSpace(std::int64_t freeBytes, std::string detail);
  static LFM3AudioError speechNotLoaded();
  static LFM3AudioError liveSessionActive();
  static LFM3AudioError noLiveSession();

  // The text payload: the message, what is missing or wrong, or the low-disk detail.
  // contextFull's positions.
  std::int64_t needed() const { return needed_; }
  std::int64_t available() const { return available_; }
  // lowDiskSpace's free bytes.
  std::int64_t freeBytes() const { return freeBytes_; }

  std::string errorDescription() const override;
  // True for lowDiskSpace only.
  bool preservesModelCache() const override;

 private:
  LFM3AudioError(Kind kind, std::string message, std::int64_t needed = 0,
                 std::int64_t available = 0, std::int64_t freeBytes = 0);

  std::int64_t needed_;
  std::int64_t available_;
  std::int64_t freeBytes_;
};

}  // namespace sonarelle
