// DiarizerConfig holds the settings of the chunked online diarizer (DiarizerManager). Every field
// has its default; designated initialisers set the ones a caller changes. There is no
// validation here: the manager rejects chunk settings it cannot process.
#pragma once

#include <cstdint>

namespace sonarelle {

struct DiarizerConfig {
  // Cosine distance behind the speaker database's thresholds: a speaker matches below 1.2 × this
  // and is refined below 0.8 × this.
  float clusteringThreshold = 0.7f;
  float minSpeechDuration = 1.0f;           // seconds; shortest turn, least speech for a speaker
  float minEmbeddingUpdateDuration = 2.0f;  // seconds; handed to the speaker database
  float minSilenceGap = 0.5f;               // seconds; carried, not read by the diarizer
  std::int64_t numClusters = -1;            // speakers; carried, not read by the diarizer
  float minActiveFramesCount = 10.0f;       // segmentation frames a local speaker needs
  bool debugMode = false;                   // result carries the speaker database and timings
  float chunkDuration = 10.0f;              // seconds, rounded to whole seconds
  float chunkOverlap = 0.0f;                // seconds, rounded to whole seconds
  bool exposeChunkEmbeddings = false;       // result carries the per-chunk embeddings

  // The shared value with every default.
  static const DiarizerConfig& default_();
};

}  // namespace sonarelle
