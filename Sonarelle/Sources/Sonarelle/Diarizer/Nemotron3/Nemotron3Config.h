// Nemotron3Config describes one Nemotron 3 diarizer set-up: the fixed geometry of the model
// family, the streaming geometry of one published model (chunk core and contexts, FIFO and
// speaker cache), the thresholds of the speaker-cache compression, and the model file to load.
//
// Frame units: a mel frame is 10 ms (160 samples at 16 kHz); an encoder frame is
// `subsamplingFactor` mel frames (80 ms); an output frame is 10 ms again, `upsampleFactor` per
// encoder frame. Chunk lengths, contexts, FIFO and cache are counted in encoder frames.
//
// Use a preset, which matches a published model, or the initialiser for a model of one's own.
// The derived counts use plain integer arithmetic; a geometry that overflows it is a caller
// error.
#pragma once

#include <optional>
#include <string>

namespace sonarelle {

struct Nemotron3Config {
  // Fixed by the model family.
  static constexpr int numSpeakers = 8;         // speaker slots per frame
  static constexpr int preEncoderDims = 512;    // floats per pre-encoder embedding frame
  static constexpr int subsamplingFactor = 8;   // mel frames per encoder frame
  static constexpr int melFeatures = 128;       // mel bins per mel frame
  static constexpr int sampleRate = 16000;      // Hz
  static constexpr int upsampleFactor = 8;      // 10 ms output frames per encoder frame
  static constexpr int maxIndex = 99999;        // marks an empty slot during cache compression

  // Every other field takes its default.
  Nemotron3Config(int chunkLen, int chunkLeftContext, int chunkRightContext, int fifoLen,
                  int spkcacheLen, int spkcacheUpdatePeriod, std::string modelFileName,
                  bool splitGraph);

  // Presets of the published monolithic models, each built once and returned as a copy.
  static Nemotron3Config offline();
  static Nemotron3Config low();
  static Nemotron3Config veryLow();
  static Nemotron3Config ultraLow();
  static Nemotron3Config fast();
  static Nemotron3Config efficient();
  static Nemotron3Config fast24();
  static Nemotron3Config fast32();
  static Nemotron3Config fast128();

  // preset resolves a published model's name: "offline", "low", "verylow", "ultra", "fast",
  // "fast24", "fast32", "fast128", "efficient", and the split-graph models "fast32-split",
  // "fast32-split-w8a8", "c128-split", "c128-split-w8a8", "c192-split", "c256-split" (matched
  // exactly, case included). A name ending in "-int8" whose rest resolves names the 8-bit
  // weights of that model ("_int8" before ".mlmodelc"; the suffix may repeat). Nothing for any
  // other name.
  static std::optional<Nemotron3Config> preset(const std::string& name);

  // chunkLen + chunkLeftContext + chunkRightContext.
  int chunkEncFrames() const { return chunkLen + chunkLeftContext + chunkRightContext; }
  // chunkEncFrames × subsamplingFactor: the model's chunk input length.
  int chunkMelFrames() const { return chunkEncFrames() * subsamplingFactor; }
  // spkcacheLen + fifoLen + chunkEncFrames: the rows of the model's packed sequence.
  int packedFrames() const { return spkcacheLen + fifoLen + chunkEncFrames(); }
  // The hub folder of the model: "split" for the split graph, else "monolithic/v2".
  std::string hubSubdirectory() const;
  // Seconds per output frame: 0.01.
  float outputFrameSeconds() const { return 0.01f; }
  // Audio of one chunk core, seconds.
  double chunkSeconds() const;
  // Audio from a chunk's first core sample to its last right-context sample, seconds: how far
  // a streamed result trails the audio.
  double latencySeconds() const;

  bool operator==(const Nemotron3Config&) const = default;

  int chunkLen;                  // core encoder frames per chunk
  int chunkLeftContext;          // left-context encoder frames before the core
  int chunkRightContext;         // look-ahead encoder frames after the core
  int fifoLen;                   // FIFO capacity, encoder frames
  int spkcacheLen;               // speaker-cache capacity, encoder frames
  int spkcacheUpdatePeriod;      // least frames moved from an overflowing FIFO to the cache
  float silenceThreshold = 0.2f; // for callers; nothing here reads it
  float predScoreThreshold = 0.25f;  // lower clip of probabilities in the cache scores
  float scoresBoostLatest = 0.05f;   // score bonus of the newest frames during compression
  float strongBoostRate = 0.75f;     // share of a speaker's cache quota that gets the strong boost
  float weakBoostRate = 1.5f;        // share of the quota that gets the weak boost
  float minPosScoresRate = 0.5f;     // share of the quota needed before non-positive scores go
  int spkcacheSilFramesPerSpk = 1;   // silence slots per speaker in a compressed cache
  bool debugMode = false;            // for callers; nothing here reads it
  std::string modelFileName;         // compiled model inside hubSubdirectory ("….mlmodelc")
  bool splitGraph;                   // the model takes packed, pre-projected input
};

}  // namespace sonarelle
