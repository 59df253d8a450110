// ParaformerManager turns 16 kHz mono audio of up to 512 feature frames into Chinese text in one
// pass: the front end makes feature frames, the encoder one 512-wide row per frame, the weight
// model one integration weight per row, integrate-and-fire (ParaformerCif) one embedding per
// token, and the decoder scores every token slot at once. transcribeWithTimestamps places each
// token in time as well, from the fire positions of the weights and the voiced stretches of the
// audio's energy envelope, and joins word pieces ("@@") into timed words.
//
// Audio longer than 512 frames is cut there (with a warning); at most 128 tokens are decoded.
//
// Threading: the manager is an actor that never suspends. Each call holds its lock from start to
// end, so calls on one manager run one after another; models are shared read-only.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ASR/Paraformer/ParaformerModels.h"
#include "ASR/Paraformer/TimestampedSegment.h"

namespace platform {
class MLMultiArray;
class URL;
}  // namespace platform

namespace sonarelle {

class ParaformerManager {
 public:
  explicit ParaformerManager(ParaformerModels models);

  // load downloads and loads the precision's model set (ParaformerModels::downloadAndLoad).
  static std::shared_ptr<ParaformerManager> load(ParaformerPrecision precision,
                                                 const DownloadProgressHandler& progressHandler);

  // transcribe recognises 16 kHz mono samples in −1 … 1; silence gives "" without a decoder
  // run. Throws ASRError.processingFailed when a model's output is missing ("Paraformer
  // preprocessor produced no `features`", "… encoder … `enc_out`", "… CifAlphas … `alphas`",
  // "… decoder … `logits`") or too small ("Paraformer encoder produced 100 rows, expected 200";
  // "values" for short rows or weights); Core ML's errors pass through. The manager stays usable.
  std::string transcribe(const std::vector<float>& audio);
  // Converts the file to 16 kHz mono first; the converter's errors pass through.
  std::string transcribe(const platform::URL& audioURL);

  // transcribeWithTimestamps gives the words of the same pipeline in token order, each within
  // the audio; no tokens give an empty list. Throws as transcribe does.
  std::vector<TimestampedSegment> transcribeWithTimestamps(const std::vector<float>& audio);
  std::vector<TimestampedSegment> transcribeWithTimestamps(const platform::URL& audioURL);

  // ---- Steps, exposed for their tests -----------------------------------------------------

  // The timed words of decoder logits for `tokenCount` slots, the T integration weights and the
  // input samples.
  std::vector<TimestampedSegment> decodeWithTimestamps(const platform::MLMultiArray& logits, int tokenCount,
                                                       const std::vector<float>& alphas,
                                                       const std::vector<float>& audio) const;
  // The text of decoder logits for `tokenCount` slots: ids 0, 1, 2 and ids without a piece are
  // dropped, "▁" becomes a space, spaces and tabs are trimmed at both ends ("@@" stays).
  std::string decode(const platform::MLMultiArray& logits, int tokenCount) const;

  // The indices at which the running sum of `alphas` reaches `threshold`; 1 is subtracted at
  // each (single precision).
  static std::vector<int> cifWoHiddenFireIndices(const std::vector<float>& alphas, float threshold);
  // The RMS of every complete hop of trunc(sampleRate × hopSec) samples (at least 1); empty when
  // the audio holds no more than one hop.
  static std::vector<float> energyEnvelope(const std::vector<float>& audio, int sampleRate, double hopSec);
  // Centred moving mean over window / 2 values each side, when 2 ≤ window < count; else the
  // values unchanged.
  static std::vector<float> smooth(const std::vector<float>& values, int window);
  // The sorted value at index trunc(q × (count − 1)), clamped; 0 for no values.
  static float percentile(std::vector<float> values, float q);

 private:
  struct Encoded {
    int frames = 0;                          // T, feature frames used
    std::vector<float> alphas;               // T weights
    std::vector<std::vector<float>> rows;    // T encoder rows of 512
    std::vector<std::vector<float>> embeds;  // at most 128 token embeddings
  };

  Encoded encode(const std::vector<float>& audio);
  std::shared_ptr<platform::MLMultiArray> runPreprocessor(const std::vector<float>& audio);
  std::shared_ptr<platform::MLMultiArray> runEncoder(const platform::MLMultiArray& features, int validLen,
                                                     int bucket);
  std::vector<float> runCifAlphas(const std::shared_ptr<platform::MLMultiArray>& encOut, int validLen);
  static std::vector<std::vector<float>> rows(const platform::MLMultiArray& array, int count, int dim);
  std::shared_ptr<platform::MLMultiArray> runDecoder(const std::vector<std::vector<float>>& encRows,
                                                     int validLen,
                                                     const std::vector<std::vector<float>>& embeds,
                                                     int tokenCount);
  std::vector<int> tokenIds(const platform::MLMultiArray& logits, int tokenCount) const;

  ParaformerModels models_;
  std::mutex mutex_;
};

}  // namespace sonarelle
