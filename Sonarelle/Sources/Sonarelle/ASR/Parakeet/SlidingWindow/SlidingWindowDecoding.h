// SlidingWindowDecoding is what the sliding-window recogniser needs of the TDT manager: the
// window decode with carried state and seam handling, and the token helpers it renders a window
// with. AsrManagerWindowDecoding serves it with an AsrManager; tests serve it with scripts.
// Implementations are actors: every call may run while another of its calls waits.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"

namespace sonarelle {

class SlidingWindowDecoding {
 public:
  virtual ~SlidingWindowDecoding() = default;

  // AsrManager::transcribeChunk: decodes one window, advancing `decoderState`.
  virtual AsrManager::ChunkTranscription transcribeChunk(
      const std::vector<float>& samples, TdtDecoderState& decoderState,
      const std::vector<int>& previousTokens,
      const std::optional<std::vector<int>>& previousTokenTimestamps, int globalFrameOffset,
      bool isLastChunk, std::optional<Language> language, int stableTokenFloor) = 0;

  virtual std::string convertTokensToText(const std::vector<int>& tokenIds) const = 0;
  virtual AsrManager::TokenLists droppingUnknownTokens(std::vector<int> tokenIds,
                                                       std::vector<int> timestamps,
                                                       std::vector<float> confidences,
                                                       std::vector<int> tokenDurations) const = 0;
  virtual std::vector<TokenTiming> createTokenTimings(const std::vector<int>& tokenIds,
                                                      const std::vector<int>& timestamps,
                                                      const std::vector<float>& confidences,
                                                      const std::vector<int>& tokenDurations) const = 0;
  virtual float calculateConfidence(int tokenCount, bool isEmpty,
                                    const std::vector<float>& tokenConfidences) const = 0;
  virtual int stableStreamingTokenCount(const std::vector<int>& tokenIds) const = 0;

  // The piece of `id` in the loaded vocabulary; nothing when it has none.
  virtual std::optional<std::string> piece(int id) const = 0;
  // The rate the manager's durations are measured at.
  virtual int sampleRate() const = 0;
  // Layers of the prediction network's state: 1 for tdtCtc110m models, else 2.
  virtual int decoderLayers() const = 0;
  // Releases the models.
  virtual void cleanup() = 0;
};

// The decoding of an AsrManager that holds a model set.
class AsrManagerWindowDecoding : public SlidingWindowDecoding {
 public:
  // Keeps the manager's vocabulary as it is now; load the manager's models first.
  explicit AsrManagerWindowDecoding(std::shared_ptr<AsrManager> manager);

  const std::shared_ptr<AsrManager>& manager() const { return manager_; }

  AsrManager::ChunkTranscription transcribeChunk(
      const std::vector<float>& samples, TdtDecoderState& decoderState,
      const std::vector<int>& previousTokens,
      const std::optional<std::vector<int>>& previousTokenTimestamps, int globalFrameOffset,
      bool isLastChunk, std::optional<Language> language, int stableTokenFloor) override;
  std::string convertTokensToText(const std::vector<int>& tokenIds) const override;
  AsrManager::TokenLists droppingUnknownTokens(std::vector<int> tokenIds,
                                               std::vector<int> timestamps,
                                               std::vector<float> confidences,
                                               std::vector<int> tokenDurations) const override;
  std::vector<TokenTiming> createTokenTimings(const std::vector<int>& tokenIds,
                                              const std::vector<int>& timestamps,
                                              const std::vector<float>& confidences,
                                              const std::vector<int>& tokenDurations) const override;
  float calculateConfidence(int tokenCount, bool isEmpty,
                            const std::vector<float>& tokenConfidences) const override;
  int stableStreamingTokenCount(const std::vector<int>& tokenIds) const override;
  std::optional<std::string> piece(int id) const override;
  int sampleRate() const override;
  int decoderLayers() const override;
  void cleanup() override;

 private:
  std::shared_ptr<AsrManager> manager_;
  std::unordered_map<int, std::string> vocabulary_;
};

}  // namespace sonarelle
