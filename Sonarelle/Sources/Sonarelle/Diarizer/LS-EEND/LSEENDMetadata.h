// LSEENDMetadata is the geometry of one LS-EEND model: step length, front end, cache sizes. A
// model carries it as JSON in its creator-defined metadata (snake-case or camel-case member
// names alike), so one code path serves every variant and step size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {
class JSONObjectDecoder;
class JSONWriter;
}  // namespace platform

namespace sonarelle {

struct LSEENDMetadata {
  std::int64_t chunkSize = 0;       // output frames per model step
  float frameDurationSeconds = 0;   // seconds per output frame
  std::int64_t maxSpeakers = 0;     // speaker columns read from "probs"
  std::int64_t sampleRate = 0;      // Hz, of the front end
  std::int64_t maxNspks = 0;        // speaker slots of the decoder caches
  std::int64_t hopLength = 0;       // mel hop, samples
  std::int64_t winLength = 0;       // analysis window, samples
  std::int64_t nMels = 0;           // mel bands
  std::int64_t contextSize = 0;     // mel frames of left context per model input
  std::int64_t subsampling = 0;     // mel frames per output frame
  std::int64_t convDelay = 0;       // output frames the model's output lags its input
  std::int64_t nUnits = 0;          // model width
  std::int64_t nHeads = 0;          // attention heads
  std::int64_t encNLayers = 0;      // encoder layers
  std::int64_t decNLayers = 0;      // decoder layers
  std::int64_t convKernelSize = 0;  // kernel of the encoder's convolution module

  // Mel frames of one model input: the step's frames with left and right context.
  std::int64_t melFrames() const { return (chunkSize - 1) * subsampling + 2 * contextSize + 1; }
  // The smallest power of two not below winLength (1 for a window below 2).
  std::int64_t nFFT() const;
  std::int64_t headDim() const { return nUnits / nHeads; }

  // decode reads the sixteen members by their camel-case names (parse the text with the
  // snake-case strategy to accept both forms). A missing member or one of the wrong type throws
  // the reader's DecodingError.
  static LSEENDMetadata decode(const platform::JSONObjectDecoder& object);
  // The sixteen members under their camel-case names, in declaration order.
  void encode(platform::JSONWriter& writer) const;

  // invalidField names the first value the stack cannot work with, as "<field> = <value>": a
  // size used as a shape or divisor below 1, a negative contextSize or convDelay, a hopLength
  // above nFFT, a mel window shorter than its core (2 × contextSize + 1 < subsampling), a
  // frameDurationSeconds that is not finite and positive, or a size whose tensors or queues an
  // int cannot count, or a recurrent cache ("encRetKv", "encConvCache", "decRetKv") of more than
  // 2^26 elements. Nothing when every value is usable.
  std::optional<std::string> invalidField() const;

  bool operator==(const LSEENDMetadata&) const = default;
};

}  // namespace sonarelle
