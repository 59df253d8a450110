// OfflineDiarizerConfig fixes every tunable of the offline diarization pipeline: windowing and
// speech thresholds, embedding extraction, clustering and VBx, post-processing, zero-vote
// re-embedding, the embedding export and whether per-embedding records are returned. Copies are
// handed to every stage; nothing validates until a preparation calls validate(). A
// default-constructed nested record holds its preset's values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace sonarelle {

struct OfflineDiarizerConfig {
  // Whether the extractor may reuse an earlier embedding for a similar speaker mask.
  class EmbeddingSkipStrategy {
   public:
    struct MaskSimilarity {
      float threshold;
      friend bool operator==(const MaskSimilarity&, const MaskSimilarity&) = default;
    };
    struct None {
      friend bool operator==(const None&, const None&) = default;
    };

    static EmbeddingSkipStrategy maskSimilarity(float threshold) {
      return EmbeddingSkipStrategy(MaskSimilarity{threshold});
    }
    static EmbeddingSkipStrategy none() { return EmbeddingSkipStrategy(None{}); }

    // The threshold of maskSimilarity; nothing for none.
    std::optional<float> maskSimilarityThreshold() const;
    const std::variant<MaskSimilarity, None>& value() const { return value_; }

    friend bool operator==(const EmbeddingSkipStrategy&, const EmbeddingSkipStrategy&) = default;

   private:
    explicit EmbeddingSkipStrategy(std::variant<MaskSimilarity, None> value) : value_(value) {}
    std::variant<MaskSimilarity, None> value_;
  };

  struct Segmentation {
    double windowDurationSeconds = 10.0;  // one analysis window
    int sampleRate = 16000;               // Hz of the audio the pipeline works on
    double minDurationOn = 0.0;           // seconds of speech activity at least
    double minDurationOff = 0.0;          // seconds of pause at least
    double stepRatio = 0.2;               // hop between window starts, fraction of the window
    float speechOnsetThreshold = 0.5f;    // speech probability at which speech begins
    float speechOffsetThreshold = 0.5f;   // below it speech ends; at most the onset
    int batchSize = 32;                   // windows per segmentation model call

    static Segmentation community() { return {}; }
    friend bool operator==(const Segmentation&, const Segmentation&) = default;
  };

  struct Embedding {
    int batchSize = 32;                     // embedding and PLDA calls; at most 32
    bool excludeOverlap = true;             // leave frames of two or more speakers out of masks
    double minSegmentDurationSeconds = 1.0;  // clean speech a mask must hold
    EmbeddingSkipStrategy skipStrategy = EmbeddingSkipStrategy::none();

    static Embedding community() { return {}; }
    friend bool operator==(const Embedding&, const Embedding&) = default;
  };

  struct Clustering {
    double threshold = 0.6;  // agglomerative distance threshold, within (0, 2]
    double warmStartFa = 0.07;
    double warmStartFb = 0.8;
    std::optional<int> minSpeakers;
    std::optional<int> maxSpeakers;
    std::optional<int> numSpeakers;
    bool constrainedAssignment = true;  // a window's local speakers get distinct clusters

    static Clustering community() { return {}; }
    friend bool operator==(const Clustering&, const Clustering&) = default;
  };

  struct VBx {
    int maxIterations = 20;
    double convergenceTolerance = 0.0001;  // on the absolute change of the ELBO

    static VBx community() { return {}; }
    friend bool operator==(const VBx&, const VBx&) = default;
  };

  struct PostProcessing {
    double minGapDurationSeconds = 0.1;  // shorter gaps between turns of a speaker are merged
    bool exclusiveSegments = false;      // make the output turns non-overlapping

    static PostProcessing community() { return {}; }
    friend bool operator==(const PostProcessing&, const PostProcessing&) = default;
  };

  struct ZeroVoteReembed {
    bool enabled = false;
    double minDurationSeconds = 0.4;  // shortest unclaimed speech run that is embedded again

    static ZeroVoteReembed disabled() { return {}; }
    friend bool operator==(const ZeroVoteReembed&, const ZeroVoteReembed&) = default;
  };

  struct Export {
    std::optional<std::string> embeddingsPath;  // file of the embedding export; none: no export

    static Export none() { return {}; }
    friend bool operator==(const Export&, const Export&) = default;
  };

  OfflineDiarizerConfig(Segmentation segmentation, Embedding embedding, Clustering clustering,
                        VBx vbx, PostProcessing postProcessing, ZeroVoteReembed zeroVoteReembed,
                        Export export_, bool exposeChunkEmbeddings);

  // The flat initialiser. Fields it does not take: segmentation batch 32, no speaker bounds,
  // constrained assignment, zero-vote re-embedding disabled (0.4 s), no chunk embeddings.
  OfflineDiarizerConfig(double clusteringThreshold, double Fa, double Fb, double windowDuration,
                        int sampleRate, double segmentationStepRatio, int embeddingBatchSize,
                        bool embeddingExcludeOverlap, EmbeddingSkipStrategy embeddingSkipStrategy,
                        double minSegmentDuration, double minGapDuration, bool exclusiveSegments,
                        float speechOnsetThreshold, float speechOffsetThreshold,
                        double segmentationMinDurationOn, double segmentationMinDurationOff,
                        int maxVBxIterations, double convergenceTolerance,
                        std::optional<std::string> embeddingExportPath);

  // Every nested preset and no chunk embeddings (`default` is a C++ keyword).
  static OfflineDiarizerConfig default_();

  // windowDurationSeconds × sampleRate, truncated toward zero. A product outside the 64-bit range
  // saturates, and NaN gives 0, so the result is always defined.
  std::int64_t samplesPerWindow() const;
  // samplesPerWindow × stepRatio, truncated toward zero and at least 1.
  std::int64_t samplesPerStep() const;

  // Throws OfflineDiarizationError (invalidConfiguration or invalidBatchSize) for the first
  // setting out of range, with a message naming it.
  void validate() const;

  // A copy with the bounds set and no exact count. Nothing is checked.
  OfflineDiarizerConfig withSpeakers(std::optional<int> min, std::optional<int> max) const;
  // A copy with the exact count set and no bounds.
  OfflineDiarizerConfig withSpeakers(int exactly) const;

  // Flat views of the most used nested fields.
  double& clusteringThreshold() { return clustering.threshold; }
  double clusteringThreshold() const { return clustering.threshold; }
  double& Fa() { return clustering.warmStartFa; }
  double Fa() const { return clustering.warmStartFa; }
  double& Fb() { return clustering.warmStartFb; }
  double Fb() const { return clustering.warmStartFb; }
  double& windowDuration() { return segmentation.windowDurationSeconds; }
  double windowDuration() const { return segmentation.windowDurationSeconds; }
  int& sampleRate() { return segmentation.sampleRate; }
  int sampleRate() const { return segmentation.sampleRate; }
  double& segmentationStepRatio() { return segmentation.stepRatio; }
  double segmentationStepRatio() const { return segmentation.stepRatio; }
  float& speechOnsetThreshold() { return segmentation.speechOnsetThreshold; }
  float speechOnsetThreshold() const { return segmentation.speechOnsetThreshold; }
  float& speechOffsetThreshold() { return segmentation.speechOffsetThreshold; }
  float speechOffsetThreshold() const { return segmentation.speechOffsetThreshold; }
  double& segmentationMinDurationOn() { return segmentation.minDurationOn; }
  double segmentationMinDurationOn() const { return segmentation.minDurationOn; }
  double& segmentationMinDurationOff() { return segmentation.minDurationOff; }
  double segmentationMinDurationOff() const { return segmentation.minDurationOff; }
  int& embeddingBatchSize() { return embedding.batchSize; }
  int embeddingBatchSize() const { return embedding.batchSize; }
  bool& embeddingExcludeOverlap() { return embedding.excludeOverlap; }
  bool embeddingExcludeOverlap() const { return embedding.excludeOverlap; }
  EmbeddingSkipStrategy& embeddingSkipStrategy() { return embedding.skipStrategy; }
  const EmbeddingSkipStrategy& embeddingSkipStrategy() const { return embedding.skipStrategy; }
  double& minSegmentDuration() { return embedding.minSegmentDurationSeconds; }
  double minSegmentDuration() const { return embedding.minSegmentDurationSeconds; }
  int& maxVBxIterations() { return vbx.maxIterations; }
  int maxVBxIterations() const { return vbx.maxIterations; }
  double& convergenceTolerance() { return vbx.convergenceTolerance; }
  double convergenceTolerance() const { return vbx.convergenceTolerance; }
  double& minGapDuration() { return postProcessing.minGapDurationSeconds; }
  double minGapDuration() const { return postProcessing.minGapDurationSeconds; }
  bool& exclusiveSegments() { return postProcessing.exclusiveSegments; }
  bool exclusiveSegments() const { return postProcessing.exclusiveSegments; }
  std::optional<std::string>& embeddingExportPath() { return export_.embeddingsPath; }
  const std::optional<std::string>& embeddingExportPath() const { return export_.embeddingsPath; }

  friend bool operator==(const OfflineDiarizerConfig&, const OfflineDiarizerConfig&) = default;

  Segmentation segmentation;
  Embedding embedding;
  Clustering clustering;
  VBx vbx;
  PostProcessing postProcessing;
  ZeroVoteReembed zeroVoteReembed;
  Export export_;  // `export` is a C++ keyword
  bool exposeChunkEmbeddings = false;  // return one ChunkEmbedding per extracted embedding
};

}  // namespace sonarelle
