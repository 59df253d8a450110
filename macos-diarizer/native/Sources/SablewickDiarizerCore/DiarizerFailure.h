// DiarizerFailure is every way one invocation of the diarizer command can fail. Each case has the
// code its error line carries and the process exit status (the BSD sysexits values); anything
// else that goes wrong is reported as diarizationFailed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "Foundation/Error.h"

namespace sablewick {

class DiarizerFailure : public platform::Error {
 public:
  enum class Kind {
    usageInvalid,       // "usage_invalid", 64
    modelsMissing,      // "models_missing", 65
    inputUnreadable,    // "input_unreadable", 66
    diarizationFailed,  // "diarization_failed", 70
    outputFailed,       // "output_failed", 73
  };

  explicit DiarizerFailure(Kind kind);

  // Every kind, in declaration order.
  static const std::array<Kind, 5>& allCases();

  Kind kind() const { return kind_; }
  const std::string& code() const;
  std::int32_t exitStatus() const;

  std::string errorDescription() const override;
  std::shared_ptr<const platform::Error> clone() const override;

  friend bool operator==(const DiarizerFailure& a, const DiarizerFailure& b) {
    return a.kind_ == b.kind_;
  }

 private:
  Kind kind_;
};

}  // namespace sablewick
