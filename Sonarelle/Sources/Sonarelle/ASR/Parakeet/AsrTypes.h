// The records every speech recogniser of the toolkit shares: the recognition settings ASRConfig,
// the result ASRResult with its per-token timings and optional performance figures, per-word
// timings and the rule that derives them from token timings, and the common error ASRError.
// Times are in seconds. Records are values; a changed copy is made through an initialiser or
// withRescoring.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ASR/Parakeet/SlidingWindow/CustomVocabulary/RescoringResult.h"
#include "ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtConfig.h"
#include "Foundation/Error.h"
#include "Foundation/URL.h"

namespace platform {
class JSONObjectDecoder;
class JSONWriter;
}  // namespace platform

namespace sonarelle {

// Coding: each record below with encode()/decode() is one keyed object whose keys are the field
// names. Required fields are always written and must be present (platform::DecodingError
// otherwise); optional fields are written only when present and may be missing. Numbers that are
// not finite cannot be written (platform::EncodingError).

class ASRConfig {
 public:
  // Stores everything as given except parallelChunkConcurrency, raised to at least 1, and
  // seamGapRepairMinGapSeconds, raised to at least 0.5 (NaN becomes 0.5).
  explicit ASRConfig(int sampleRate = 16000, TdtConfig tdtConfig = TdtConfig::default_(),
                     int encoderHiddenSize = 1024, int parallelChunkConcurrency = 4,
                     bool streamingEnabled = true, int streamingThreshold = 480000,
                     std::optional<bool> melChunkContext = std::nullopt,
                     bool dualDecodeArbitration = false, bool seamGapRepair = true,
                     double seamGapRepairMinGapSeconds = 0.5, bool seamTimingRealignment = true);

  // The defaults above, built once.
  static const ASRConfig& default_();

  // This value with other decoding settings; every other field is carried over.
  ASRConfig withTdtConfig(TdtConfig tdtConfig) const;
  // This value with another encoder width; every other field is carried over.
  ASRConfig withEncoderHiddenSize(int encoderHiddenSize) const;

  int sampleRate() const { return sampleRate_; }  // Hz that audio is converted to
  const TdtConfig& tdtConfig() const { return tdtConfig_; }
  int encoderHiddenSize() const { return encoderHiddenSize_; }
  // Chunks of a long recording decoded at once; at least 1.
  int parallelChunkConcurrency() const { return parallelChunkConcurrency_; }
  // Whether long files may be transcribed from a disk-backed source.
  bool streamingEnabled() const { return streamingEnabled_; }
  // Samples at the target rate above which a file is transcribed from a disk-backed source.
  int streamingThreshold() const { return streamingThreshold_; }
  const std::optional<bool>& melChunkContextOverride() const { return melChunkContextOverride_; }
  // The override when there is one, else true.
  bool melChunkContext() const { return melChunkContextOverride_.value_or(true); }
  bool dualDecodeArbitration() const { return dualDecodeArbitration_; }
  bool seamGapRepair() const { return seamGapRepair_; }
  double seamGapRepairMinGapSeconds() const { return seamGapRepairMinGapSeconds_; }
  bool seamTimingRealignment() const { return seamTimingRealignment_; }

  friend bool operator==(const ASRConfig&, const ASRConfig&) = default;

 private:
  int sampleRate_;
  TdtConfig tdtConfig_;
  int encoderHiddenSize_;
  int parallelChunkConcurrency_;
  bool streamingEnabled_;
  int streamingThreshold_;
  std::optional<bool> melChunkContextOverride_;
  bool dualDecodeArbitration_;
  bool seamGapRepair_;
  double seamGapRepairMinGapSeconds_;
  bool seamTimingRealignment_;
};

struct TokenTiming {
  std::string token;  // the token's text piece
  int tokenId = 0;    // vocabulary id
  double startTime = 0;
  double endTime = 0;
  float confidence = 0;

  void encode(platform::JSONWriter& writer) const;
  static TokenTiming decode(const platform::JSONObjectDecoder& object);
  friend bool operator==(const TokenTiming&, const TokenTiming&) = default;
};

struct WordTiming {
  std::string word;
  double startTime = 0;
  double endTime = 0;

  void encode(platform::JSONWriter& writer) const;
  static WordTiming decode(const platform::JSONObjectDecoder& object);
  friend bool operator==(const WordTiming&, const WordTiming&) = default;
};

struct ASRPerformanceMetrics {
  double preprocessorTime = 0;   // seconds
  double encoderTime = 0;        // seconds
  double decoderTime = 0;        // seconds
  double totalProcessingTime = 0;  // seconds
  float rtfx = 0;                // times real time
  float peakMemoryMB = 0;        // megabytes
  std::optional<float> gpuUtilization;  // percent

  // Six lines without a trailing newline, "Performance Metrics:" then one line per figure:
  // times "%.3f" s, the speed "%.1f"x, memory "%.1f" MB and the GPU "%.1f%%" or "N/A".
  std::string summary() const;

  void encode(platform::JSONWriter& writer) const;
  static ASRPerformanceMetrics decode(const platform::JSONObjectDecoder& object);
  friend bool operator==(const ASRPerformanceMetrics&, const ASRPerformanceMetrics&) = default;
};

struct ASRResult {
  std::string text;
  float confidence = 0;
  double duration = 0;        // seconds of audio
  double processingTime = 0;  // seconds spent
  std::optional<std::vector<TokenTiming>> tokenTimings;
  std::optional<ASRPerformanceMetrics> performanceMetrics;
  std::optional<std::vector<std::string>> ctcDetectedTerms;
  std::optional<std::vector<std::string>> ctcAppliedTerms;
  std::optional<std::vector<RescoringResult>> ctcReplacements;

  // duration over processingTime, both taken to single precision first: infinity for a zero
  // processing time, NaN when the duration is zero too.
  float rtfx() const;
  // A copy with the text and the three vocabulary fields replaced.
  ASRResult withRescoring(std::string text, std::optional<std::vector<std::string>> detected,
                          std::optional<std::vector<std::string>> applied,
                          std::optional<std::vector<RescoringResult>> replacements) const;

  void encode(platform::JSONWriter& writer) const;
  static ASRResult decode(const platform::JSONObjectDecoder& object);
  friend bool operator==(const ASRResult&, const ASRResult&) = default;
};

// Groups token pieces into words. A piece that begins with "▁" (U+2581) or a space starts a new
// word, without that first character; any other piece continues the open word, or starts one
// when none is open. Empty pieces and "<blank>", "<pad>", "<unk>" are skipped. A word runs from
// its first piece's start to its last piece's end; its ends are trimmed of tabs and spaces, and a
// word that is only such whitespace is dropped.
std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokens);

// The toolkit's common error, thrown by the recognisers and auxiliary models.
class ASRError : public platform::Error {
 public:
  enum class Kind {
    processingFailed,            // message
    unsupportedPlatform,         // message
    streamingConversionFailed,   // underlyingError
    fileAccessFailed,            // fileURL, underlyingError
    encoderInstantiationFailed,  // message
    notInitialized,
    invalidAudioData,
    modelLoadFailed,
    modelCompilationFailed,
  };

  static ASRError processingFailed(std::string message);
  static ASRError unsupportedPlatform(std::string message);
  static ASRError streamingConversionFailed(std::shared_ptr<const platform::Error> error);
  static ASRError fileAccessFailed(platform::URL fileURL, std::shared_ptr<const platform::Error> error);
  static ASRError encoderInstantiationFailed(std::string message);
  // The kinds without a payload.
  explicit ASRError(Kind kind);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::optional<platform::URL>& fileURL() const { return fileURL_; }

  std::string errorDescription() const override;
  std::shared_ptr<const platform::Error> clone() const override;

 private:
  ASRError(Kind kind, std::string message, std::optional<platform::URL> fileURL,
           std::shared_ptr<const platform::Error> error);

  Kind kind_;
  std::string message_;
  std::optional<platform::URL> fileURL_;
};

}  // namespace sonarelle
