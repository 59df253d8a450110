/*
 * Builds the recogniser's errors and turns them into messages. The constructor is private, so each
 * error comes from a factory that fills in just what its kind needs: a source, an underlying error
 * or a message. errorDescription() later picks the text by kind and reads only the matching field.
 * A new kind therefore needs an enumerator, a factory and a case there.
 */
#include "ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.h"

#include <utility>

namespace sonarelle {

const char* audioSourceName(AudioSource source) {
  return source == AudioSource::microphone ? "microphone" : "system";
}

// The numeric value of the kind goes to the base class too, so reordering the enumerators changes
// the number an error carries.
SlidingWindowAsrError::SlidingWindowAsrError(Kind kind, AudioSource source, std::string message,
                                             std::shared_ptr<const platform::Error> error)
    : Error("Sonarelle.SlidingWindowAsrError", static_cast<long>(kind), {}, std::move(error)),
      kind_(kind),
      source_(source),
      message_(std::move(message)) {}

SlidingWindowAsrError SlidingWindowAsrError::streamAlreadyExists(AudioSource source) {
  return {Kind::streamAlreadyExists, source, {}, nullptr};
}
SlidingWindowAsrError SlidingWindowAsrError::audioBufferProcessingFailed(
    std::shared_ptr<const platform::Error> error) {
  // The source is only a filler here and in the factories below; errorDescription() reads it for
  // streamAlreadyExists alone.
  return {Kind::audioBufferProcessingFailed, AudioSource::microphone, {}, std::move(error)};
}
SlidingWindowAsrError SlidingWindowAsrError::audioConversionFailed(
    std::shared_ptr<const platform::Error> error) {
  return {Kind::audioConversionFailed, AudioSource::microphone, {}, std::move(error)};
}
SlidingWindowAsrError SlidingWindowAsrError::modelProcessingFailed(
    std::shared_ptr<const platform::Error> error) {
  return {Kind::modelProcessingFailed, AudioSource::microphone, {}, std::move(error)};
}
SlidingWindowAsrError SlidingWindowAsrError::invalidConfiguration(std::string message) {
  return {Kind::invalidConfiguration, AudioSource::microphone, std::move(message), nullptr};
}
SlidingWindowAsrError SlidingWindowAsrError::modelsNotLoaded() {
  return {Kind::modelsNotLoaded, AudioSource::microphone, {}, nullptr};
}
SlidingWindowAsrError SlidingWindowAsrError::bufferOverflow() {
  return {Kind::bufferOverflow, AudioSource::microphone, {}, nullptr};
}

std::string SlidingWindowAsrError::errorDescription() const {
  // Without an underlying error this gives an empty string, and the message ends after its colon.
  const auto underlying = [&] {
    return underlyingError() ? underlyingError()->localizedDescription() : std::string();
  };
  switch (kind_) {
    case Kind::streamAlreadyExists:
      return std::string("A stream already exists for source: ") + audioSourceName(source_);
    case Kind::audioBufferProcessingFailed: return "Audio buffer processing failed: " + underlying();
    case Kind::audioConversionFailed: return "Audio conversion failed: " + underlying();
    case Kind::modelProcessingFailed: return "Model processing failed: " + underlying();
    case Kind::invalidConfiguration: return "Invalid configuration: " + message_;
    case Kind::modelsNotLoaded: return "ASR models have not been loaded";
    case Kind::bufferOverflow: return "Audio buffer overflow occurred";
  }
  // Each enumerator returns above, so only a value outside the enumeration gets here.
  return {};
}

// Copies the full type, so a holder of the base pointer keeps the kind, source and message instead
// of a sliced base object.
std::shared_ptr<const platform::Error> SlidingWindowAsrError::clone() const {
  return std::make_shared<SlidingWindowAsrError>(*this);
}

}  // namespace sonarelle
