/*
 * Places decoding failures in the platform's Cocoa error domain. The kind selects a numeric code
 * at construction, and that code later selects the message, so the four kinds share two codes and
 * two sentences. The path and the debug text stay out of the message and are read through their
 * accessors.
 */
#include "SpeakerLens/MeetingSpeakerDecodingError.h"

#include <utility>

namespace sablewick {
namespace {

// The Cocoa codes a decoding error bridges to.
constexpr long kCoderReadCorruptError = 4864;
constexpr long kCoderValueNotFoundError = 4865;

long codeFor(MeetingSpeakerDecodingError::Kind kind) {
  switch (kind) {
    case MeetingSpeakerDecodingError::Kind::keyNotFound:
    case MeetingSpeakerDecodingError::Kind::valueNotFound:
      return kCoderValueNotFoundError;
    case MeetingSpeakerDecodingError::Kind::dataCorrupted:
    case MeetingSpeakerDecodingError::Kind::typeMismatch:
      return kCoderReadCorruptError;
  }
  return kCoderReadCorruptError;
}

}  // namespace

MeetingSpeakerDecodingError::MeetingSpeakerDecodingError(Kind kind, std::string codingPath,
                                                         std::string debugDescription)
    : platform::Error(platform::kCocoaErrorDomain, codeFor(kind)),
      kind_(kind),
      codingPath_(std::move(codingPath)),
      debugDescription_(std::move(debugDescription)) {}

std::string MeetingSpeakerDecodingError::errorDescription() const {
  if (code() == kCoderValueNotFoundError) {
    return "The data couldn\u2019t be read because it is missing.";
  }
  return "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
}

// Copies the object under its own type, so kind, path and debug text survive when the caller holds
// only the base class.
std::shared_ptr<const platform::Error> MeetingSpeakerDecodingError::clone() const {
  return std::make_shared<MeetingSpeakerDecodingError>(*this);
}

}  // namespace sablewick
