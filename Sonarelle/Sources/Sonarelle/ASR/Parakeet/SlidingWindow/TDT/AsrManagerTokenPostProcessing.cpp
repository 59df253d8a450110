// The post-processing of AsrManager: unknown tokens out, token timings, the result's confidence.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "Foundation/Environment.h"
#include "Foundation/NumberParsing.h"
#include "Shared/ASRConstants.h"

namespace sonarelle {

namespace {

// Turns the raw decoder output into what a caller sees: lists without unknown tokens, a start and
// end in seconds for each token, and one confidence for the whole result. The lists are parallel,
// so index i in ids, timestamps, confidences and durations means the same token, and filtering has
// to keep them in step. The two member functions that need the vocabulary copy its shared pointer
// under mutex_ and then call a static overload that works without the lock. Timing also depends on
// an environment variable that shifts tokens towards the start of the audio.
constexpr double kShortestToken = ASRConstants::secondsPerEncoderFrame;  // one frame
constexpr double kMinimumSpan = 0.001;                                   // seconds
constexpr std::int64_t kDefaultEmissionDelay = 1;                        // frames
constexpr float kEmptyConfidence = 0.1f;
constexpr float kMissingConfidence = 0.5f;

// The frames by which a token is emitted after its audio starts. Outside input: read at every
// call, a text that is not a 64-bit integer gives the default.
std::int64_t emissionDelayFrames() {
  const auto value = platform::environmentValue("TDT_EMISSION_DELAY_FRAMES");
  if (!value) return kDefaultEmissionDelay;
  return platform::NumberParsing::parseInteger(*value).value_or(kDefaultEmissionDelay);
}

// max(0, frame − delay) × 0.08 s, with the difference saturated instead of overflowing.
double startSeconds(int frame, std::int64_t delay) {
  // Frame 10 with a delay of 1 gives 9 × 0.08 = 0.72 s. Frame 0 with the same delay would be −1
  // and is held at 0.
  std::int64_t shifted = 0;
  if (__builtin_sub_overflow(static_cast<std::int64_t>(frame), delay, &shifted)) {
    // The direction of the overflow follows from the sign of the delay: a hugely negative one
    // pushes the frame past the top of the range, a hugely positive one below the bottom, where
    // the result would be held at 0 anyway.
    shifted = delay < 0 ? std::numeric_limits<std::int64_t>::max() : 0;
  }
  return static_cast<double>(std::max<std::int64_t>(0, shifted)) *
         ASRConstants::secondsPerEncoderFrame;
}

std::string tokenText(const std::unordered_map<int, std::string>& vocabulary, int id) {
  const auto piece = vocabulary.find(id);
  // An id the vocabulary lacks stays visible as a placeholder, for example "token_7", so the token
  // keeps its timing entry.
  return piece == vocabulary.end() ? "token_" + std::to_string(id) : piece->second;
}

template <typename T>
std::vector<T> keptAt(std::vector<T> values, const std::vector<std::size_t>& positions,
                      std::size_t idCount) {
  // Positions index the id list, so a list of another length cannot be filtered by them and is
  // returned untouched. An empty list of durations beside three ids therefore stays empty.
  if (values.size() != idCount) return values;
  std::vector<T> kept;
  kept.reserve(positions.size());
  for (std::size_t position : positions) kept.push_back(values[position]);
  return kept;
}

}  // namespace

AsrManager::TokenLists AsrManager::droppingUnknownTokens(std::vector<int> tokenIds,
                                                         std::vector<int> timestamps,
                                                         std::vector<float> confidences,
                                                         std::vector<int> tokenDurations) const {
  // The copied pointer keeps this vocabulary alive after the lock is released, even if the member
  // is replaced meanwhile.
  std::shared_ptr<const Vocabulary> vocabulary;
  {
    std::lock_guard lock(mutex_);
    vocabulary = vocabulary_;
  }
  return droppingUnknownTokens(*vocabulary, std::move(tokenIds), std::move(timestamps),
                               std::move(confidences), std::move(tokenDurations));
}

AsrManager::TokenLists AsrManager::droppingUnknownTokens(const Vocabulary& vocabulary,
                                                         std::vector<int> tokenIds,
                                                         std::vector<int> timestamps,
                                                         std::vector<float> confidences,
                                                         std::vector<int> tokenDurations) {
  // More than one id may carry the unknown piece, so a set of ids is collected instead of stopping
  // at the first.
  std::set<int> unknown;
  for (const auto& [id, piece] : vocabulary) {
    if (piece == ASRConstants::sentencePieceUnknownToken) unknown.insert(id);
  }
  const auto isUnknown = [&](int id) { return unknown.count(id) > 0; };
  if (unknown.empty() || std::none_of(tokenIds.begin(), tokenIds.end(), isUnknown)) {
    return {std::move(tokenIds), std::move(timestamps), std::move(confidences),
            std::move(tokenDurations)};
  }
  // With ids [5, 0, 9] and 0 unknown, the positions are [0, 2], and each list of matching length
  // keeps its entries 0 and 2.
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < tokenIds.size(); ++i) {
    if (!isUnknown(tokenIds[i])) positions.push_back(i);
  }
  // Taken before the moves below: the braces evaluate from left to right, so tokenIds is already
  // moved from when the other lists need its original size.
  const std::size_t count = tokenIds.size();
  return {keptAt(std::move(tokenIds), positions, count),
          keptAt(std::move(timestamps), positions, count),
          keptAt(std::move(confidences), positions, count),
          keptAt(std::move(tokenDurations), positions, count)};
}

std::vector<TokenTiming> AsrManager::createTokenTimings(
    const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
    const std::vector<float>& confidences, const std::vector<int>& tokenDurations) const {
  std::shared_ptr<const Vocabulary> vocabulary;
  {
    std::lock_guard lock(mutex_);
    vocabulary = vocabulary_;
  }
  return tokenTimings(*vocabulary, tokenIds, timestamps, confidences, tokenDurations);
}

std::vector<TokenTiming> AsrManager::tokenTimings(const Vocabulary& vocabulary,
                                                  const std::vector<int>& tokenIds,
                                                  const std::vector<int>& timestamps,
                                                  const std::vector<float>& confidences,
                                                  const std::vector<int>& tokenDurations) {
  // Ids, timestamps and confidences must agree in length, otherwise no timings are given at all.
  // Durations are optional and are handled separately below.
  if (tokenIds.empty() || timestamps.size() != tokenIds.size() ||
      confidences.size() != tokenIds.size()) {
    return {};
  }
  const bool durationsGiven = !tokenDurations.empty();
  // A shorter list of durations cuts the result: five tokens with three durations give three
  // timings.
  const std::size_t count =
      durationsGiven ? std::min(tokenIds.size(), tokenDurations.size()) : tokenIds.size();
  struct Token {
    int id;
    int frame;
    float confidence;
    int duration;
  };
  std::vector<Token> tokens;
  tokens.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    tokens.push_back({tokenIds[i], timestamps[i], confidences[i],
                      durationsGiven ? tokenDurations[i] : 0});
  }
  // Sorting whole records keeps each confidence and duration with its token. The sort is stable,
  // so tokens emitted on the same frame stay in decoder order and the text does not change.
  std::stable_sort(tokens.begin(), tokens.end(),
                   [](const Token& a, const Token& b) { return a.frame < b.frame; });

  // Read once before the loop, so that all timings of one result use the same delay.
  const std::int64_t delay = emissionDelayFrames();
  std::vector<TokenTiming> timings;
  timings.reserve(count);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    const double start = startSeconds(token.frame, delay);
    double end = start + kShortestToken;
    // Frame 10 with duration 3 and delay 1 starts at 0.72 s and ends at 0.72 + 0.24 = 0.96 s. A
    // duration of zero or less counts as missing and falls through to the next token's start.
    if (durationsGiven && token.duration > 0) {
      end = start + std::max(kShortestToken, token.duration * ASRConstants::secondsPerEncoderFrame);
    } else if (i + 1 < tokens.size()) {
      // If the next token is at frame 14, this one ends at 13 × 0.08 = 1.04 s. When both share a
      // frame, the second argument still gives the token one frame of length.
      end = std::max(startSeconds(tokens[i + 1].frame, delay), start + kShortestToken);
    }
    end = std::max(end, start + kMinimumSpan);
    timings.push_back(TokenTiming{markersAsSpaces(tokenText(vocabulary, token.id)), token.id,
                                  start, end, token.confidence});
  }
  return timings;
}

float AsrManager::calculateConfidence(int tokenCount, bool isEmpty,
                                      const std::vector<float>& tokenConfidences) const {
  // Checked first, so an empty result gets its low fixed value without a warning.
  if (isEmpty) return kEmptyConfidence;
  // This also catches lists whose length differs from tokenCount. With a count of 0 either test
  // applies, so the division below never has a zero divisor.
  if (tokenConfidences.empty() || tokenConfidences.size() != static_cast<std::size_t>(tokenCount)) {
    logger_.warning("Expected token confidences but got none - this should not happen");
    return kMissingConfidence;
  }
  const float sum = std::accumulate(tokenConfidences.begin(), tokenConfidences.end(), 0.0f);
  const float mean = sum / static_cast<float>(tokenCount);
  // Confidences 0.9 and 0.7 give a mean of 0.8, which is then held between the two limits.
  return std::max(std::min(mean, ASRConstants::maxConfidence), ASRConstants::minConfidence);
}

}  // namespace sonarelle
