// NemotronStreamingConfig is the record of model dimensions the English Nemotron streaming
// recogniser reads from the metadata.json of a model folder: chunk and cache sizes in 10 ms mel
// frames, the blank id, the prediction network's size and the shapes of the encoder's caches.
#pragma once

#include <filesystem>
#include <vector>

namespace sonarelle {

struct NemotronStreamingConfig {
  // The mel hop: samples per mel frame, whatever the sample rate.
  static constexpr int melHopSamples = 160;

  // The 2240 ms model's values.
  NemotronStreamingConfig() = default;

  // fromMetadataFile reads a metadata.json. Every key is optional: a key that is absent, or whose
  // value is not an integer (a string, null, a fraction or exponent such as 224.0, an object), or
  // a shape that is not an array of integers, takes the fallback, which is the 1120 ms model's
  // (112 chunk frames, 1120 ms, 121 total frames; the other fields as the defaults). Values that
  // no model can have throw ASRError::processingFailed("Invalid metadata.json value for <key>"):
  // counts below 1 or beyond 32 bits (blank_idx below 0), total_mel_frames below
  // pre_encode_cache, a chunk whose samples overflow, shapes with a dimension below 1 or 2^28
  // elements or more. Read errors and text that is not JSON throw the platform's errors; a
  // document that is not an object throws ASRError::processingFailed("Invalid metadata.json
  // format").
  static NemotronStreamingConfig fromMetadataFile(const std::filesystem::path& url);

  // chunkMelFrames × 160.
  int chunkSamples() const { return chunkMelFrames * melHopSamples; }

  friend bool operator==(const NemotronStreamingConfig&, const NemotronStreamingConfig&) = default;

  int sampleRate = 16000;      // Hz; for information
  int melFeatures = 128;       // mel bands per frame
  int chunkMelFrames = 224;    // new mel frames per chunk
  int chunkMs = 2240;          // chunk length for names and logs
  int preEncodeCache = 9;      // mel frames carried over from the previous chunk
  int totalMelFrames = 233;    // mel frames per encoder call
  int vocabSize = 1024;        // for information
  int blankIdx = 1024;
  int encoderDim = 1024;       // for information
  int decoderHidden = 640;     // LSTM state width
  int decoderLayers = 2;       // LSTM layers
  std::vector<int> cacheChannelShape{1, 24, 70, 1024};
  std::vector<int> cacheTimeShape{1, 24, 1024, 8};
};

}  // namespace sonarelle
