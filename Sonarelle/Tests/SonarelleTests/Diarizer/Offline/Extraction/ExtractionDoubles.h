// Scripted FBank, embedding and PLDA models for the embedding stage's tests. They record what
// they are given and answer with values that show where their inputs came from:
//   FBank      "audio" → "fbank_features" [1, 1, 2, frames] (rank 3 [1, 2, frames] on request):
//              bin 0 holds each frame's first sample, bin 1 the window's sample sum.
//   Embedding  "fbank_features" + "weights" → "embedding" [1, 256]: value 0 is the weights' sum,
//              value 1 the features' first value, value 2 a running call number.
//   PldaRho    "embeddings" [n, 256] → "rho" [n, 128] with rho_i = x_2i + x_2i+1.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Diarizer/Offline/Core/OfflineDiarizerConfig.h"
#include "Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.h"
#include "FeatureFixtures.h"
#include "ModelRuntimeTestSupport/MLModelDouble.h"

namespace sonarelle::testing {

// Each model double's handler holds a bare pointer to this object, and the answers write their
// records into it. The stack must therefore outlive every prediction, even one made through an
// extractor that shares ownership of the models. The mutex member keeps the class from being
// copied or moved, which would leave those pointers aimed at the old object.
class ScriptedEmbeddingStack {
 public:
  // With the 160-sample step used in fbankAnswer, the eight frames look at samples 0, 160 and so
  // on up to 1120, so bin 0 tells where a window begins but nothing about its later audio.
  static constexpr int kFbankFrames = 8;

  // Both sizes go into the model descriptions and nowhere else; the handlers answer input of
  // whatever length they get. A test changes weightFrames to make the extractor fit its masks to
  // another length, and windowSamples to offer an audio input longer than the window.
  explicit ScriptedEmbeddingStack(int windowSamples = 160000, int weightFrames = 589, bool rank4 = true)
      : fbank(std::make_shared<platform::MLModelDouble>(fbankDescription(windowSamples))),
        embedding(std::make_shared<platform::MLModelDouble>(embeddingDescription(weightFrames))),
        plda(std::make_shared<platform::MLModelDouble>(pldaDescription())),
        rank4_(rank4) {
    fbank->setHandler([this](const platform::MLModelDouble::Call& call) { return fbankAnswer(call); });
    embedding->setHandler([this](const platform::MLModelDouble::Call& call) { return embeddingAnswer(call); });
    plda->setHandler([this](const platform::MLModelDouble::Call& call) { return pldaAnswer(call); });
  }

  static platform::MLModelDescription fbankDescription(int windowSamples) {
    platform::MLModelDescription description;
    description.inputDescriptionsByName["audio"] = arrayFeature("audio", {1, 1, windowSamples});
    description.outputDescriptionsByName["fbank_features"] = arrayFeature("fbank_features");
    return description;
  }
  static platform::MLModelDescription embeddingDescription(int weightFrames) {
    platform::MLModelDescription description;
    description.inputDescriptionsByName["fbank_features"] = arrayFeature("fbank_features");
    description.inputDescriptionsByName["weights"] = arrayFeature("weights", {1, weightFrames});
    description.outputDescriptionsByName["embedding"] = arrayFeature("embedding");
    return description;
  }
  static platform::MLModelDescription pldaDescription() {
    platform::MLModelDescription description;
    description.inputDescriptionsByName["embeddings"] = arrayFeature("embeddings", {1, 256});
    description.outputDescriptionsByName["rho"] = arrayFeature("rho");
    return description;
  }

  // Extractors made from one stack share its three models, so their calls add up in the same
  // records. Without PLDA the extractor gets an empty optional, which lets a test reach the point
  // where the transform is first needed.
  OfflineEmbeddingExtractor extractor(const OfflineDiarizerConfig& config, bool withPlda = true) const {
    return OfflineEmbeddingExtractor(
        fbank, embedding, withPlda ? std::optional<PLDATransform>(PLDATransform(plda, std::vector<double>(128, 1.0)))
                                   : std::nullopt,
        config);
  }

  // Audio rows the FBank model saw, warm-up included.
  std::vector<std::vector<float>> audioInputs() const {
    // The records are copied out under the lock, so a test holds a stable snapshot even if a
    // prediction is appended later.
    std::lock_guard lock(mutex_);
    return audio_;
  }
  // Weights the embedding model saw, warm-up included.
  std::vector<std::vector<float>> weightInputs() const {
    std::lock_guard lock(mutex_);
    return weights_;
  }
  // Rows of each PLDA prediction, warm-up included.
  std::vector<int> pldaBatches() const {
    std::lock_guard lock(mutex_);
    return pldaRows_;
  }

  std::shared_ptr<platform::MLModelDouble> fbank;
  std::shared_ptr<platform::MLModelDouble> embedding;
  std::shared_ptr<platform::MLModelDouble> plda;

 private:
  std::map<std::string, platform::MLFeatureValue> fbankAnswer(const platform::MLModelDouble::Call& call) {
    const std::vector<float> audio = floatsOf(*call.input.featureValue("audio")->multiArrayValue());
    std::vector<float> features(2 * kFbankFrames);
    // Summed in double so that 160000 samples lose little to rounding before the result is
    // narrowed to float.
    double sum = 0;
    for (float sample : audio) sum += sample;
    for (int f = 0; f < kFbankFrames; ++f) {
      const size_t at = static_cast<size_t>(f) * 160;
      // A frame that starts past the end of the audio reads 0 instead of running off the vector:
      // with 1000 samples, frame 7 would start at 1120.
      features[static_cast<size_t>(f)] = at < audio.size() ? audio[at] : 0;
      // The array is laid out bin by bin, so bin 1 starts kFbankFrames values in, and each of its
      // frames carries the same total.
      features[static_cast<size_t>(kFbankFrames + f)] = static_cast<float>(sum);
    }
    std::lock_guard lock(mutex_);
    audio_.push_back(audio);
    // Both shapes hold the same 16 values in the same order; the choice changes the rank alone.
    const std::vector<int> shape = rank4_ ? std::vector<int>{1, 1, 2, kFbankFrames} : std::vector<int>{1, 2, kFbankFrames};
    return {{"fbank_features", platform::MLFeatureValue(floatArray(shape, features))}};
  }

  std::map<std::string, platform::MLFeatureValue> embeddingAnswer(const platform::MLModelDouble::Call& call) {
    const std::vector<float> weights = floatsOf(*call.input.featureValue("weights")->multiArrayValue());
    const std::vector<float> features = floatsOf(*call.input.featureValue("fbank_features")->multiArrayValue());
    std::vector<float> values(256, 0.0f);
    for (float weight : weights) values[0] += weight;
    values[1] = features.empty() ? 0 : features[0];
    std::lock_guard lock(mutex_);
    // The number is read and the record appended under one lock, so it equals the call's index in
    // weightInputs(). If a warm-up takes number 0, the first real mask gets 1.
    values[2] = static_cast<float>(weights_.size());
    weights_.push_back(weights);
    return {{"embedding", platform::MLFeatureValue(floatArray({1, 256}, values))}};
  }

  std::map<std::string, platform::MLFeatureValue> pldaAnswer(const platform::MLModelDouble::Call& call) {
    auto input = call.input.featureValue("embeddings")->multiArrayValue();
    const int rows = input->shape()[0];
    const std::vector<float> values = floatsOf(*input);
    // The row count comes from the input's shape, so one handler serves the one-row warm-up and
    // larger batches alike.
    std::vector<float> rho(static_cast<size_t>(rows) * 128);
    for (int r = 0; r < rows; ++r) {
      for (int i = 0; i < 128; ++i) {
        // Both arrays are flat and row by row. Row 1's first rho value, at index 128, is the sum
        // of input values 256 and 257.
        rho[static_cast<size_t>(r * 128 + i)] = values[static_cast<size_t>(r * 256 + 2 * i)] +
                                                values[static_cast<size_t>(r * 256 + 2 * i + 1)];
      }
    }
    std::lock_guard lock(mutex_);
    pldaRows_.push_back(rows);
    return {{"rho", platform::MLFeatureValue(floatArray({rows, 128}, rho))}};
  }

  bool rank4_;
  // Mutable because the const accessors lock it too.
  mutable std::mutex mutex_;
  std::vector<std::vector<float>> audio_;
  std::vector<std::vector<float>> weights_;
  std::vector<int> pldaRows_;
};

}  // namespace sonarelle::testing
