// SenseVoiceManager transcribes one clip of 16 kHz mono audio with a SenseVoice model set: the
// preprocessor makes 560-wide feature frames, the encoder makes CTC logits whose first four rows
// are query positions (language, emotion, audio event, a fourth) ahead of the audio frames, and
// greedy CTC decoding over every row gives a raw text whose "<|name|>" pieces are the tags. The
// text is the raw text without tags; the first three rows are also scored against the tag
// candidates of the vocabulary.
//
// A clip runs at the smallest encoder length the encoder accepts that holds it; a clip longer
// than the longest is cut there (with a warning), not chunked. Every call stands alone.
//
// Threading: the manager is an actor that never suspends. Each call holds its lock from start to
// end, so calls on one manager run one after another; models are shared read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ASR/SenseVoice/SenseVoiceModels.h"
#include "ASR/SenseVoice/SenseVoiceTagScoring.h"
#include "ASR/SenseVoice/SenseVoiceTranscription.h"

namespace platform {
class MLModel;
class MLMultiArray;
class URL;
}  // namespace platform

namespace sonarelle {

class SenseVoiceManager {
 public:
  // `language` and `textNorm` are the encoder's query ids, passed to it unchanged on every call.
  SenseVoiceManager(SenseVoiceModels models, std::int32_t language, std::int32_t textNorm);

  // load downloads and loads the precision's model set (SenseVoiceModels::downloadAndLoad) and
  // returns a manager with language 0 and text normalisation 15. Throws what that throws.
  static std::shared_ptr<SenseVoiceManager> load(
      SenseVoiceEncoderPrecision precision, const DownloadProgressHandler& progressHandler = {});

  // transcribeDetailed recognises 16 kHz mono samples in −1 … 1. Throws
  // ASRError.processingFailed "SenseVoice preprocessor produced no `features`" or "SenseVoice
  // encoder produced no `ctc_logits`" when an output is missing, or when "features" is not
  // [1, T, W]; Core ML errors pass through. The manager stays usable after any error.
  SenseVoiceTranscription transcribeDetailed(const std::vector<float>& audio);
  // The text of transcribeDetailed.
  std::string transcribe(const std::vector<float>& audio);
  // Converts the file to 16 kHz mono first; the converter's errors pass through.
  std::string transcribe(const platform::URL& audioURL);

  std::int32_t language() const { return language_; }
  std::int32_t textNorm() const { return textNorm_; }
  const SenseVoiceTagScoring::Candidates& tagCandidates() const { return tagCandidates_; }
  // The encoder lengths in frames, ascending and unique.
  const std::vector<int>& encoderFrameCounts() const { return encoderFrameCounts_; }

  // acceptedFrameCounts reads the frame counts the encoder's "speech" input admits: its default
  // shape when unconstrained, every enumerated shape, or SenseVoiceConfig::buckets for a range,
  // an unknown constraint or no such input. Dimension 1 of rank-3 shapes counts; sizes below 1
  // are no length. Nothing left gives the buckets.
  static std::vector<int> acceptedFrameCounts(const platform::MLModel& encoder);

 private:
  struct EncoderOutput {
    std::shared_ptr<platform::MLMultiArray> logits;
    int validRows = 0;  // audio frames + the four query rows
  };

  std::shared_ptr<platform::MLMultiArray> runPreprocessor(const std::vector<float>& audio);
  EncoderOutput runEncoder(const platform::MLMultiArray& features);
  std::string decodeRaw(const platform::MLMultiArray& logits, int validFrames) const;

  SenseVoiceModels models_;
  std::int32_t language_;
  std::int32_t textNorm_;
  SenseVoiceTagScoring::Candidates tagCandidates_;
  std::vector<int> encoderFrameCounts_;
  std::mutex mutex_;
};

}  // namespace sonarelle
