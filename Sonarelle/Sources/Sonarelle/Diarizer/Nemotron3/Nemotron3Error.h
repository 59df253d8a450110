// Nemotron3Error is the error of the Nemotron 3 diarizer: loading its model and assets, running
// a chunk, and state the runner refuses. Each case carries a detail that follows a fixed prefix
// in the description.
#pragma once

#include <string>

#include "Shared/ComponentError.h"

namespace sonarelle {

class Nemotron3Error : public ComponentError<Nemotron3Error> {
 public:
  enum class Kind {
    modelLoadFailed,  // "Failed to load Nemotron 3 diarization model: " + detail
    inferenceFailed,  // "Nemotron 3 diarization inference failed: " + detail
    invalidState,     // "Invalid Nemotron 3 diarization state: " + detail
  };

  static Nemotron3Error modelLoadFailed(std::string detail);
  static Nemotron3Error inferenceFailed(std::string detail);
  static Nemotron3Error invalidState(std::string detail);

  const std::string& detail() const { return message(); }

  std::string errorDescription() const override;

 private:
  Nemotron3Error(Kind kind, std::string detail);
};

}  // namespace sonarelle
