/*
 * Builds the recogniser's errors and turns them into text. The constructor is private, so callers
 * go through the named factories, which fill in the payload their kind needs and leave the other
 * numbers 0. errorDescription then picks the wording by kind and inserts that payload.
 */
#include "ASR/LFM3Audio/LFM3AudioError.h"

#include <utility>

namespace sonarelle {

namespace {

// The free space below which a first load can lose its freshly compiled kernels.
constexpr const char* kRecommendedFreeGigabytes = "30";

}  // namespace

// The kind and text go to the base class, which message() and kind() read back; the three numbers
// are kept here because the description formats them later.
LFM3AudioError::LFM3AudioError(Kind kind, std::string message, std::int64_t needed,
                               std::int64_t available, std::int64_t freeBytes)
    : ComponentError("Sonarelle.LFM3AudioError", kind, std::move(message)),
      needed_(needed),
      available_(available),
      freeBytes_(freeBytes) {}

LFM3AudioError LFM3AudioError::unsupportedPlatform(std::string message) {
  return LFM3AudioError(Kind::unsupportedPlatform, std::move(message));
}

LFM3AudioError LFM3AudioError::modelNotFound(std::string what) {
  return LFM3AudioError(Kind::modelNotFound, std::move(what));
}

LFM3AudioError LFM3AudioError::invalidModel(std::string what) {
  return LFM3AudioError(Kind::invalidModel, std::move(what));
}

LFM3AudioError LFM3AudioError::contextFull(std::int64_t needed, std::int64_t available) {
  // Carries no text: the description is put together from the two position counts.
  return LFM3AudioError(Kind::contextFull, {}, needed, available);
}

LFM3AudioError LFM3AudioError::processingFailed(std::string what) {
  return LFM3AudioError(Kind::processingFailed, std::move(what));
}

LFM3AudioError LFM3AudioError::lowDiskSpace(std::int64_t freeBytes, std::string detail) {
  // The two zeros fill the position slots, so that the byte count lands in freeBytes.
  return LFM3AudioError(Kind::lowDiskSpace, std::move(detail), 0, 0, freeBytes);
}

LFM3AudioError LFM3AudioError::speechNotLoaded() { return LFM3AudioError(Kind::speechNotLoaded, {}); }

LFM3AudioError LFM3AudioError::liveSessionActive() {
  return LFM3AudioError(Kind::liveSessionActive, {});
}

LFM3AudioError LFM3AudioError::noLiveSession() { return LFM3AudioError(Kind::noLiveSession, {}); }

std::string LFM3AudioError::errorDescription() const {
  switch (kind()) {
    // The message stands alone here, without a prefix, so the caller must pass a complete
    // sentence.
    case Kind::unsupportedPlatform: return message();
    case Kind::modelNotFound: return "LFM3-Audio model not found: " + message();
    case Kind::invalidModel: return "Invalid LFM3-Audio model: " + message();
    case Kind::contextFull:
      return "LFM3-Audio context full: " + std::to_string(needed_) + " positions needed, " +
             std::to_string(available_) + " available";
    case Kind::processingFailed: return "LFM3-Audio processing failed: " + message();
    case Kind::lowDiskSpace:
      // Decimal gigabytes, rounded down by the integer division: 29,999,999,999 bytes read as 29
      // GB.
      return "LFM3-Audio failed to load with " + std::to_string(freeBytes_ / 1'000'000'000) +
             " GB free disk; the system likely purged Core ML's compile cache mid-load. Free at "
             "least " +
             std::string(kRecommendedFreeGigabytes) + " GB and retry: " + message();
    case Kind::speechNotLoaded:
      return "LFM3-Audio speech models are not loaded (load with includeSpeech: true)";
    case Kind::liveSessionActive:
      return "A LFM3-Audio live transcription session is active; finish it first";
    case Kind::noLiveSession:
      return "No LFM3-Audio live transcription session; call startLiveTranscription() first";
  }
  // Reached only by a kind outside the enumeration, since the listed cases all return.
  return {};
}

bool LFM3AudioError::preservesModelCache() const { return kind() == Kind::lowDiskSpace; }

}  // namespace sonarelle
