/*
 * Gives window decoding its access to a shared AsrManager. Transcription, text conversion, token
 * filtering, timings, confidence and settings are forwarded unchanged, so results and exceptions
 * are the manager's own. Only the lookup of a single piece is answered here, from the vocabulary
 * obtained at construction.
 */
#include "ASR/Parakeet/SlidingWindow/SlidingWindowDecoding.h"

namespace sonarelle {

// `manager` must not be null, as it is dereferenced at once. The vocabulary is read through
// manager_ because the parameter has already been moved from, so manager_ has to be declared
// before vocabulary_.
AsrManagerWindowDecoding::AsrManagerWindowDecoding(std::shared_ptr<AsrManager> manager)
    : manager_(std::move(manager)), vocabulary_(manager_->vocabulary()) {}

// `decoderState` goes on by reference, so a change the manager makes to it reaches the caller.
AsrManager::ChunkTranscription AsrManagerWindowDecoding::transcribeChunk(
    const std::vector<float>& samples, TdtDecoderState& decoderState,
    const std::vector<int>& previousTokens,
    const std::optional<std::vector<int>>& previousTokenTimestamps, int globalFrameOffset,
    bool isLastChunk, std::optional<Language> language, int stableTokenFloor) {
  return manager_->transcribeChunk(samples, decoderState, previousTokens, previousTokenTimestamps,
                                   globalFrameOffset, isLastChunk, language, stableTokenFloor);
}

std::string AsrManagerWindowDecoding::convertTokensToText(const std::vector<int>& tokenIds) const {
  return manager_->convertTokensToText(tokenIds);
}

AsrManager::TokenLists AsrManagerWindowDecoding::droppingUnknownTokens(
    std::vector<int> tokenIds, std::vector<int> timestamps, std::vector<float> confidences,
    std::vector<int> tokenDurations) const {
  return manager_->droppingUnknownTokens(std::move(tokenIds), std::move(timestamps),
                                         std::move(confidences), std::move(tokenDurations));
}

std::vector<TokenTiming> AsrManagerWindowDecoding::createTokenTimings(
    const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
    const std::vector<float>& confidences, const std::vector<int>& tokenDurations) const {
  return manager_->createTokenTimings(tokenIds, timestamps, confidences, tokenDurations);
}

float AsrManagerWindowDecoding::calculateConfidence(int tokenCount, bool isEmpty,
                                                    const std::vector<float>& tokenConfidences) const {
  return manager_->calculateConfidence(tokenCount, isEmpty, tokenConfidences);
}

int AsrManagerWindowDecoding::stableStreamingTokenCount(const std::vector<int>& tokenIds) const {
  return manager_->stableStreamingTokenCount(tokenIds);
}

std::optional<std::string> AsrManagerWindowDecoding::piece(int id) const {
  // An id missing from vocabulary_ gives nullopt, which keeps it apart from a piece that is an
  // empty string.
  const auto found = vocabulary_.find(id);
  if (found == vocabulary_.end()) return std::nullopt;
  return found->second;
}

int AsrManagerWindowDecoding::sampleRate() const { return manager_->config().sampleRate(); }

int AsrManagerWindowDecoding::decoderLayers() const { return manager_->decoderLayerCount(); }

// Acts on the shared manager itself, so its other holders are affected too.
void AsrManagerWindowDecoding::cleanup() { manager_->cleanup(); }

}  // namespace sonarelle
