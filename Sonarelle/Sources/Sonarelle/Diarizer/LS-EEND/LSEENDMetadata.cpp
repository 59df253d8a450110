/*
 * Reads, writes and checks the geometry from which tensor shapes and queue sizes are computed.
 * decode only fills the fields and accepts any integer; invalidField then decides whether the
 * values can be used. Its checks build on each other: single fields first, then the relations
 * between them, then the products, so that each later computation can rely on the ranges proved
 * before it.
 */
#include "Diarizer/LS-EEND/LSEENDMetadata.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "Foundation/JSONCoding.h"
#include "Foundation/JSONWriter.h"
#include "Foundation/NumberFormatting.h"

namespace sonarelle {

namespace {

// Shapes are built from these 64-bit fields by casting to int, so a larger value would be cut off
// there.
constexpr std::int64_t kIntMax = std::numeric_limits<int>::max();
// Elements of one recurrent cache. Real models keep well under a million; this leaves room for
// far larger ones while a made-up geometry cannot ask for gigabytes.
constexpr std::int64_t kMaxCacheElements = std::int64_t{1} << 26;

std::string field(const char* name, std::int64_t value) {
  return std::string(name) + " = " + std::to_string(value);
}

// a × b, or the largest int64 when that overflows (both factors non-negative).
std::int64_t saturatingProduct(std::int64_t a, std::int64_t b) {
  // Saturating keeps an overflow visible: the result stays above either limit in invalidField,
  // where a wrapped product could look small and pass.
  std::int64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::int64_t>::max();
  return product;
}

}  // namespace

// Doubles from 1 until the window fits: winLength 400 gives 512, and 512 stays 512. The second
// loop condition stops before a doubling could overflow, so for a huge winLength the result may be
// smaller than the window.
std::int64_t LSEENDMetadata::nFFT() const {
  std::int64_t size = 1;
  while (size < winLength && size <= std::numeric_limits<std::int64_t>::max() / 2) size *= 2;
  return size;
}

// Members are read in this order, so with several missing the error concerns the first of them.
// Ranges are not checked here; headDim would divide by zero for nHeads = 0 until invalidField has
// passed the value.
LSEENDMetadata LSEENDMetadata::decode(const platform::JSONObjectDecoder& object) {
  LSEENDMetadata m;
  m.chunkSize = object.decodeInt("chunkSize");
  m.frameDurationSeconds = object.decodeFloat("frameDurationSeconds");
  m.maxSpeakers = object.decodeInt("maxSpeakers");
  m.sampleRate = object.decodeInt("sampleRate");
  m.maxNspks = object.decodeInt("maxNspks");
  m.hopLength = object.decodeInt("hopLength");
  m.winLength = object.decodeInt("winLength");
  m.nMels = object.decodeInt("nMels");
  m.contextSize = object.decodeInt("contextSize");
  m.subsampling = object.decodeInt("subsampling");
  m.convDelay = object.decodeInt("convDelay");
  m.nUnits = object.decodeInt("nUnits");
  m.nHeads = object.decodeInt("nHeads");
  m.encNLayers = object.decodeInt("encNLayers");
  m.decNLayers = object.decodeInt("decNLayers");
  m.convKernelSize = object.decodeInt("convKernelSize");
  return m;
}

void LSEENDMetadata::encode(platform::JSONWriter& writer) const {
  const auto integer = [&writer](const char* name, std::int64_t value) {
    // Integers go out as their decimal digits, so no 64-bit value is rounded through a
    // floating-point type.
    writer.key(name).number(std::to_string(value));
  };
  writer.beginObject();
  integer("chunkSize", chunkSize);
  writer.key("frameDurationSeconds").number(platform::jsonNumber(frameDurationSeconds));
  integer("maxSpeakers", maxSpeakers);
  integer("sampleRate", sampleRate);
  integer("maxNspks", maxNspks);
  integer("hopLength", hopLength);
  integer("winLength", winLength);
  integer("nMels", nMels);
  integer("contextSize", contextSize);
  integer("subsampling", subsampling);
  integer("convDelay", convDelay);
  integer("nUnits", nUnits);
  integer("nHeads", nHeads);
  integer("encNLayers", encNLayers);
  integer("decNLayers", decNLayers);
  integer("convKernelSize", convKernelSize);
  writer.endObject();
}

// Returns at the first failure, so the order of the checks decides which field is named.
std::optional<std::string> LSEENDMetadata::invalidField() const {
  const std::vector<std::pair<const char*, std::int64_t>> positive = {
      {"chunkSize", chunkSize},     {"maxSpeakers", maxSpeakers},
      {"sampleRate", sampleRate},   {"maxNspks", maxNspks},
      {"hopLength", hopLength},     {"winLength", winLength},
      {"nMels", nMels},             {"subsampling", subsampling},
      {"nUnits", nUnits},           {"nHeads", nHeads},
      {"encNLayers", encNLayers},   {"decNLayers", decNLayers},
      {"convKernelSize", convKernelSize},
  };
  // These are sizes or divisors, so zero is refused too; nHeads must pass here before headDim() is
  // called below.
  for (const auto& [name, value] : positive) {
    if (value < 1 || value > kIntMax) return field(name, value);
  }
  // Zero is allowed for these two: it means no context frames or no delay.
  for (const auto& [name, value] : {std::pair{"contextSize", contextSize},
                                    std::pair{"convDelay", convDelay}}) {
    if (value < 0 || value > kIntMax) return field(name, value);
  }
  // The finiteness test is needed for NaN, which would slip through the comparison with zero.
  if (!std::isfinite(frameDurationSeconds) || frameDurationSeconds <= 0) {
    return "frameDurationSeconds = " + platform::NumberFormatting::description(frameDurationSeconds);
  }
  // A winLength that fits an int can still round up too far: anything above 2^30 gives at least
  // 2^31, one more than the largest int.
  if (nFFT() > kIntMax) return field("winLength", winLength);
  if (hopLength > nFFT()) return field("hopLength", hopLength);
  // melFrames() equals chunkSize × subsampling + (2 × contextSize + 1 − subsampling), so a
  // negative bracket would make the window shorter than the frames it has to cover. With
  // subsampling 10, contextSize 5 passes (11) and 4 fails (9).
  if (2 * contextSize + 1 < subsampling) return field("contextSize", contextSize);
  // Every value now lies in 0 ... 2^31 - 1, so melFrames() cannot overflow.
  const std::vector<std::pair<const char*, std::int64_t>> derived = {
      {"melFrames", melFrames()},
      {"melFeatures", saturatingProduct(melFrames(), nMels)},
      {"stepSamples", saturatingProduct(saturatingProduct(hopLength, subsampling), chunkSize)},
      {"cnnWindow", saturatingProduct(2 * convDelay, nUnits)},
      {"flushSamples",
       saturatingProduct(hopLength, contextSize + saturatingProduct(convDelay, subsampling))},
  };
  // The names reported from here on are those of computed sizes, not of JSON members.
  for (const auto& [name, value] : derived) {
    if (value > kIntMax) return field(name, value);
  }
  // Elements of one layer's key-value cache for one speaker slot: nUnits 256 with nHeads 4 gives
  // headDim 64 and 4 × 64 × 64 = 16384.
  const std::int64_t headSquare = saturatingProduct(nHeads, saturatingProduct(headDim(), headDim()));
  const std::vector<std::pair<const char*, std::int64_t>> caches = {
      {"encRetKv", saturatingProduct(encNLayers, headSquare)},
      {"encConvCache", saturatingProduct(encNLayers, saturatingProduct(convKernelSize, nUnits))},
      {"decRetKv", saturatingProduct(saturatingProduct(decNLayers, maxNspks), headSquare)},
  };
  // Each cache is held to the limit separately; their sum is not checked.
  for (const auto& [name, value] : caches) {
    if (value > kMaxCacheElements) return field(name, value);
  }
  return std::nullopt;
}

}  // namespace sonarelle
