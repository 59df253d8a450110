// NemotronMultilingualStreamingConfig describes one multilingual cache-aware streaming model:
// chunk and mel geometry, vocabulary and blank id, encoder and decoder widths, the shapes of the
// encoder's explicit caches and the language prompts. It is read from the model directory's
// metadata.json; the default instance is the 1120 ms model, which serves before anything loads.
//
// Integers are kept as 64-bit values, as the file holds them; checkUsable() tells whether they fit
// what the recogniser allocates and feeds its models.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sonarelle {

struct NemotronMultilingualStreamingConfig {
  // The built-in 1120 ms model.
  NemotronMultilingualStreamingConfig() = default;

  // Reads the metadata.json file at `url` (the file, not its directory). Every key is optional:
  // a missing key, or one whose value has the wrong type (a string, a fraction, null, an array
  // with a non-integer element), takes its default. Integral numbers count as integers however
  // they are written (56.0, 5.6e1). Values are not range-checked here. Read and
  // JSON errors are the platform's; a top level that is not an object throws
  // ASRError::processingFailed("Invalid multilingual metadata.json format").
  static NemotronMultilingualStreamingConfig fromMetadataFile(const std::filesystem::path& url);

  // Throws ASRError::processingFailed("Invalid multilingual metadata.json value for <key>") for
  // the first value that would hang, overflow or write out of bounds: chunk_mel_frames below 1
  // or whose samples overflow 32 bits; mel_features, encoder_dim, decoder_hidden, decoder_layers
  // or vocab_size below 1; pre_encode_cache outside 0 … total_mel_frames; a cache dimension
  // below 1; a cache, mel input or encoder frame of 2^28 elements or more; LSTM states
  // (decoder_layers × decoder_hidden, named by decoder_hidden) over 2^20 elements; blank_idx
  // outside 0 … vocab_size; vocab_size, default_prompt_id or a prompt id outside 32 bits.
  void checkUsable() const;

  // The encoder prompt of a language code: the default for none or "", else the first key found
  // of the code as given, with "_" turned into "-", "xx-YY" cased, and the lower-cased first
  // piece; else the default. Never fails.
  std::int64_t promptId(const std::optional<std::string>& language) const;

  // 16 kHz samples of one chunk: chunkMelFrames × 160.
  std::int64_t chunkSamples() const { return chunkMelFrames * 160; }

  friend bool operator==(const NemotronMultilingualStreamingConfig&,
                         const NemotronMultilingualStreamingConfig&) = default;

  std::int64_t sampleRate = 16000;      // Hz
  std::int64_t melFeatures = 128;       // mel bands per frame
  std::int64_t chunkMelFrames = 112;    // new 10 ms mel frames per chunk
  std::int64_t chunkMs = 1120;          // chunk length for names and logs
  std::int64_t preEncodeCache = 9;      // mel frames carried over from the previous chunk
  std::int64_t totalMelFrames = 121;    // mel frames per encoder call
  std::int64_t vocabSize = 13087;       // ids of the joint's output
  std::int64_t blankIdx = 13087;
  std::int64_t encoderDim = 1024;       // width of one encoder frame
  std::int64_t decoderHidden = 640;     // LSTM state width
  std::int64_t decoderLayers = 2;       // LSTM layers
  std::vector<std::int64_t> cacheChannelShape{1, 24, 56, 1024};
  std::vector<std::int64_t> cacheTimeShape{1, 24, 1024, 8};
  std::int64_t numPrompts = 128;
  std::int64_t defaultPromptId = 101;
  std::map<std::string, std::int64_t> promptDictionary{{"auto", 101}};
  std::set<std::int64_t> langTagTokenIds;
};

}  // namespace sonarelle
