// Builder-made stand-ins for the voice activity models, written as real compiled model
// directories (or packages) so the detectors run them like downloaded ones. Their outputs are
// scripted by the audio, so a test knows every probability in advance; later recogniser tests
// that cut audio at pauses use them too (library SonarelleVadTestSupport).
//
// Recurrent detector ("silero-vad-unified-256ms-v6.2.1.mlmodelc"):
//   "audio_input" [1, 4160], "hidden_state" [1, 128], "cell_state" [1, 128], all Float32 →
//   "vad_output"       [1, 1]   clip(audio_input[0, 64], 0, 1): a chunk's first sample is its
//                               speech probability (see chunkAudio);
//   "new_hidden_state" [1, 128] hidden_state + 1: counts the steps a state has been through;
//   "new_cell_state"   [1, 128] audio_input[0, 0 ..< 128]: the context the step saw, then the
//                               start of the chunk.
//
// FSMN pair ("FsmnVadPreprocessor" and "FsmnVad"):
//   preprocessor "waveform" [1, N], N from 1 to 488,320 → "features" Float32 [1, ⌊N / hop⌋, 400]
//                whose every value in frame t is the mean of frame t's waveform / 32,768, that is
//                the mean of the original samples;
//   scorer       "feats" [1, B, 400], B one of 512, 1,024, 2,048, 3,072 → "scores" [1, B, 2]
//                with element [0, i, c] = clip(feats[0, i, c], 0, 1): a 10 ms frame of constant
//                level p gets silence probability p (see frameAudio).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class MLModel;
}

namespace sonarelle::testing {

struct RecurrentVadFixtureOptions {
  std::string probabilityName = "vad_output";  // for example "VAD_Output_1"
  bool producesProbability = true;
  bool producesHiddenState = true;
  bool producesCellState = true;
  int hiddenStateLength = 128;  // "new_hidden_state" [1, length]: the first values of hidden + 1
  bool float16Outputs = false;
};

// Writes the recurrent model to `path` (a ".mlmodelc" directory) and returns it.
std::filesystem::path writeRecurrentVadModel(const std::filesystem::path& path,
                                             const RecurrentVadFixtureOptions& options = {});
// Loads a model written by writeRecurrentVadModel on the CPU.
std::shared_ptr<platform::MLModel> loadRecurrentVadModel(const std::filesystem::path& path);
// Writes the model as the complete cache folder <baseDirectory>/Models/silero-vad of the hub
// repository, revision marker included, so VadManager(config, baseDirectory) loads it with the
// model hub in offline mode. Returns the folder.
std::filesystem::path writeRecurrentVadModelsDirectory(const std::filesystem::path& baseDirectory);

// Audio whose chunk i (4,096 samples) holds the constant probabilities[i], so the recurrent
// fixture scores chunk i with exactly that probability (clipped to [0, 1]).
std::vector<float> chunkAudio(const std::vector<float>& probabilities);

struct FsmnVadFixtureOptions {
  int hop = 160;                          // samples per feature frame; 150 gives 3,255 a window
  std::optional<int> scoreFrames;         // "scores" [1, frames, 2] in place of [1, B, 2]
  bool float16Scores = false;
  bool producesFeatures = true;
  bool producesScores = true;
  bool asPackages = false;  // ".mlpackage" in place of ".mlmodelc"
};

// Writes "FsmnVadPreprocessor" and "FsmnVad" into `folder` (created when missing) and returns it.
std::filesystem::path writeFsmnVadModels(const std::filesystem::path& folder,
                                         const FsmnVadFixtureOptions& options = {});

// Audio whose 10 ms frame t (160 samples) holds the constant silence[t], so the FSMN fixture
// gives frame t silence probability silence[t] (clipped to [0, 1]).
std::vector<float> frameAudio(const std::vector<float>& silence);

}  // namespace sonarelle::testing
