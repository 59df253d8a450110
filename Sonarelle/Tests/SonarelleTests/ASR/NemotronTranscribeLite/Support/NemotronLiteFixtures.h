// Fixtures for the Nemotron 3.5 Transcribe Lite tests: the assets (a full-size vocabulary with
// chosen pieces, a Hann window, a filterbank in which band b sums power bins 2b and 2b + 1, and
// their broken forms), two builder-made model pairs, tone audio and the diarizer's folder.
//
// Position pair: the encoder's "states" [1, 1280, 600] hold the output frame j in channel 0 and
// "enc_len" in channel 1 (zeros elsewhere); the head's "token_ids" [1, 1200] hold position + 100.
// So the recogniser's states and ids show which output position filled which frame.
//
// Tone pair: "states" channel c at frame j is mel[0, c mod 128, 8j]; the head gives both ids of
// frame j piece `the` (7) while channel 16 (band 16: 1,000 and 1,031.25 Hz) is above 0, else the
// blank. A 1 kHz burst at encoder frame j (nemotronLiteToneBursts) is one word starting at
// j × 0.08 s.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteModels.h"

namespace platform {
class MLMultiArray;
}

namespace sonarelle::testing {

// Pieces with a meaning of their own; every other id i is "▁w<i>".
struct NemotronLiteIds {
  static constexpr int go = 3;      // "▁go"
  static constexpr int unk = 5;     // "<unk>"
  static constexpr int the = 7;     // "▁the"
  static constexpr int re = 9;      // "re"
  static constexpr int marker = 11; // "▁"
  static constexpr int ab = 12;     // "ab"
  static constexpr int ing = 13;    // "ing"
  static constexpr int vocabularySize = 23862;
  static constexpr int blank = 23862;
};

std::vector<std::string> nemotronLitePieces(int count = NemotronLiteIds::vocabularySize);
// A 400-value symmetric Hann window.
std::vector<float> nemotronLiteWindow();
// 128 rows of 257: band b weighs bins 2b and 2b + 1 by 1.
std::vector<float> nemotronLiteFilterbank();
// Raw little-endian float32 bytes.
std::string floatTableBytes(const std::vector<float>& values);

// What writeNemotronLiteFolder writes.
struct NemotronLiteFolderOptions {
  enum class Pair { position, tone };
  Pair pair = Pair::tone;
  bool float16States = false;   // the tone encoder's "states" as Float16
  bool encoderAsPackage = false;
  bool headAsPackage = false;
  bool withEncoder = true;
  bool withHead = true;
};

// Writes "assets/vocab.json", "assets/mel_window.bin" and "assets/mel_filterbank.bin".
void writeNemotronLiteAssets(const std::filesystem::path& folder);
// Writes the assets and the chosen pair under "coreml/"; returns `folder`.
std::filesystem::path writeNemotronLiteFolder(const std::filesystem::path& folder,
                                              const NemotronLiteFolderOptions& options = {});

// The models alone (a path ending in ".mlpackage" writes a package).
void writeNemotronLitePositionEncoder(const std::filesystem::path& path);
void writeNemotronLitePositionHead(const std::filesystem::path& path);
void writeNemotronLiteToneEncoder(const std::filesystem::path& path, bool float16States = false);
void writeNemotronLiteToneHead(const std::filesystem::path& path);

// A copy of a rank-3 array whose rows (the last axis) are `extra` elements longer, the padding
// holding a large value, in the array's own type (Float32 or Float16).
std::shared_ptr<platform::MLMultiArray> paddedRowsCopy(const platform::MLMultiArray& array, int extra);

// `seconds` of 16 kHz audio, silent but for 1 kHz bursts starting at each of the encoder frames
// (sample 1,280 × frame), added to `base` when it is given. A burst of 50 ms reaches only its
// own encoder frame; a longer one repeats the word's id, which stays one word.
std::vector<float> nemotronLiteToneBursts(double seconds, const std::vector<int>& encoderFrames,
                                          std::vector<float> base = {}, double burstSeconds = 0.05,
                                          float amplitude = 0.5f);

// Writes the offline Nemotron 3 diarizer's fixture repository (its model, weight assets and
// marker) where loadFromHuggingFace finds it under `modelsRoot`; slot k follows
// nemotron3SlotToneFrequency(k). Returns the repository folder.
std::filesystem::path writeNemotronLiteDiarizer(const std::filesystem::path& modelsRoot);

}  // namespace sonarelle::testing
