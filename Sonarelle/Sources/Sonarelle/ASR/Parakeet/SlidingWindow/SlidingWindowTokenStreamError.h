// SlidingWindowTokenStreamError ends the sliding-window recogniser's token stream: a second
// subscriber, a job that can no longer be followed, a window whose tokens do not match its
// timings, and a revision that breaks the lineage. The cases have no texts of their own.
#pragma once

#include <memory>

#include "Foundation/Error.h"

namespace sonarelle {

class SlidingWindowTokenStreamError : public platform::Error {
 public:
  enum class Kind { multipleSubscribers, unavailableJob, invalidNativeUpdate, invalidLineage };

  explicit SlidingWindowTokenStreamError(Kind kind);

  Kind kind() const { return kind_; }
  std::shared_ptr<const platform::Error> clone() const override;

  friend bool operator==(const SlidingWindowTokenStreamError& a,
                         const SlidingWindowTokenStreamError& b) {
    return a.kind_ == b.kind_;
  }

 private:
  Kind kind_;
};

}  // namespace sonarelle
