// MeetingSpeakerDecodingError is thrown when the start options or a synthetic fixture cannot be
// decoded. It carries what the platform decoder's errors carry: the kind of failure, the path of
// keys and indices to the offending value (for example "enabledTargets[0].adapter") and a short
// account of what was wrong. Callers treat any of them as "does not decode".
#pragma once

#include <string>

#include "Foundation/Error.h"

namespace sablewick {

class MeetingSpeakerDecodingError : public platform::Error {
 public:
  enum class Kind {
    dataCorrupted,  // not JSON, nested too deeply, or a value outside its allowed set
    keyNotFound,    // a required key is missing
    valueNotFound,  // a required value is null
    typeMismatch,   // a value has another JSON type
  };

  MeetingSpeakerDecodingError(Kind kind, std::string codingPath, std::string debugDescription);

  Kind kind() const { return kind_; }
  const std::string& codingPath() const { return codingPath_; }
  const std::string& debugDescription() const { return debugDescription_; }

  std::string errorDescription() const override;
  std::shared_ptr<const platform::Error> clone() const override;

 private:
  Kind kind_;
  std::string codingPath_;
  std::string debugDescription_;
};

}  // namespace sablewick
