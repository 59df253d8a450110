// The manager's clustering stage: from the prepared embeddings to the run's speaker turns.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "Diarizer/Offline/Clustering/AHCClustering.h"
#include "Diarizer/Offline/Clustering/ConstrainedClusterAssignment.h"
#include "Diarizer/Offline/Clustering/SpeakerCountConstraints.h"
#include "Diarizer/Offline/Clustering/VBxClustering.h"
#include "Diarizer/Offline/Core/OfflineDiarizationError.h"
#include "Diarizer/Offline/Core/OfflineDiarizerManager.h"
#include "Diarizer/Offline/Extraction/PLDATransform.h"
#include "Diarizer/Offline/Utils/OfflineReconstruction.h"
#include "Foundation/NumberFormatting.h"

namespace sonarelle {

namespace {

using Clock = std::chrono::steady_clock;
using Vectors = std::vector<std::vector<double>>;

// Measured on the steady clock, so a change of the system time during a run cannot distort a
// duration or make it negative.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The loop runs over the length of `a`, so `b` must be at least as long. `centroidScores` compares
// the sizes before it calls this.
double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

// The vector scaled to unit length; unchanged when empty or of no positive length.
std::vector<double> normalized(std::vector<double> vector) {
  const double squares = dot(vector, vector);
  // Written as !(squares > 0) so that a NaN sum also returns the vector unchanged. Otherwise (3,
  // 4) gives squares 25 and scale 0.2, hence (0.6, 0.8).
  if (vector.empty() || !(squares > 0)) return vector;
  const double scale = 1.0 / std::sqrt(squares);
  for (double& value : vector) value *= scale;
  return vector;
}

std::string histogramText(const std::vector<int>& assignments) {
  std::map<int, int> histogram;
  for (int label : assignments) ++histogram[label];
  // Dictionary notation: "[0: 12, 1: 7]", "[:]" when empty.
  std::string text = "[";
  for (const auto& [label, count] : histogram) {
    // A length above 1 means an entry already follows the opening bracket, so a separator is due.
    if (text.size() > 1) text += ", ";
    text += std::to_string(label);
    text += ": ";
    text += std::to_string(count);
  }
  if (histogram.empty()) text += ":";
  text += "]";
  return text;
}

}  // namespace

DiarizationResult OfflineDiarizerManager::cluster(const PreparedDiarization& prepared) {
  // One copy serves the whole call, so the PLDA transform and the re-embedding extractor come from
  // the same model set even if `initialize()` replaces the models meanwhile.
  const std::optional<OfflineDiarizerModels> models = this->models();
  if (!models) {
    throw OfflineDiarizationError(OfflineDiarizationError::Kind::modelNotLoaded,
                                  "offline-diarizer");
  }
  // Started before the PLDA transform is built, so that setup counts towards post-processing and
  // not towards clustering time.
  const Clock::time_point callStart = Clock::now();
  const PLDATransform pldaTransform(models->pldaRhoModel, models->pldaPsi);
  const std::vector<TimedEmbedding>& timed = prepared.timedEmbeddings;
  if (timed.empty()) throw OfflineDiarizationError::noSpeechDetected();

  // These three arrays run parallel to `timed`: entry i in each describes timed embedding i. The
  // assignments keep that order, which is how a label finds its window and local speaker again.
  Vectors embeddingFeatures;
  Vectors rhoFeatures;
  std::vector<int> chunkIndices;
  for (const TimedEmbedding& embedding : timed) {
    embeddingFeatures.emplace_back(embedding.embedding256.begin(), embedding.embedding256.end());
    rhoFeatures.push_back(embedding.rho128);
    chunkIndices.push_back(embedding.chunkIndex);
  }
  const Clock::time_point clusteringStart = Clock::now();

  const std::vector<int> training = selectTrainingEmbeddings(timed);
  logger_.debug("Clustering will use " + std::to_string(training.size()) + "/" +
                std::to_string(timed.size()) + " embeddings (NaN filtered)");
  // Usually every embedding trains; copies only for a strict subset.
  Vectors trainingSubset;
  Vectors trainingRhoSubset;
  // `selectTrainingEmbeddings` returns ascending indices without repeats, so equal counts mean the
  // full arrays can stand in for the subset.
  const bool trainsOnAll = training.size() == timed.size();
  if (!trainsOnAll) {
    for (int index : training) {
      trainingSubset.push_back(embeddingFeatures[index]);
      trainingRhoSubset.push_back(rhoFeatures[index]);
    }
  }
  // References, not copies: they point into arrays that are emptied once the chunk assignments
  // exist, so nothing after that may read them.
  const Vectors& trainingEmbeddings = trainsOnAll ? embeddingFeatures : trainingSubset;
  const Vectors& trainingRho = trainsOnAll ? rhoFeatures : trainingRhoSubset;

  std::vector<int> initialClusters;
  // Agglomerative clustering runs only when there is a pair to compare; a lone embedding forms
  // cluster 0 by itself.
  if (trainingEmbeddings.size() >= 2) {
    initialClusters = AHCClustering{}.cluster(trainingEmbeddings, config_.clustering.threshold);
  } else if (trainingEmbeddings.size() == 1) {
    initialClusters = {0};
  }

  VBxOutput vbxOutput;
  if (!trainingRho.empty() && !initialClusters.empty()) {
    const OfflineDiarizerConfig::Clustering& bounds = config_.clustering;
    // Left empty when no bound is configured. Otherwise the bounds are resolved against the number
    // of training embeddings, not of all timed ones, because only those are clustered.
    std::optional<SpeakerCountConstraints> constraints;
    if (bounds.numSpeakers || bounds.minSpeakers || bounds.maxSpeakers) {
      constraints = SpeakerCountConstraints::resolve(static_cast<int>(trainingEmbeddings.size()),
                                                     bounds.numSpeakers, bounds.minSpeakers,
                                                     bounds.maxSpeakers);
    }
    const VBxClustering vbx(config_, pldaTransform.phiParameters());
    // Refinement works on the PLDA features, starting from the agglomerative labels, while the
    // speaker-count step receives the raw embeddings. Both inputs must list the same embeddings in
    // the same order.
    vbxOutput = VBxClustering::applyConstraints(vbx.refine(trainingRho, initialClusters),
                                                trainingEmbeddings, constraints);
  } else {
    // Without a refinement the initial labels stand as the single hard clustering. The count is
    // the highest label plus one, so labels {0, 2, 1} give 3, and no labels give 0.
    vbxOutput.hardClusters = {initialClusters};
    vbxOutput.numClusters =
        initialClusters.empty()
            ? 0
            : *std::max_element(initialClusters.begin(), initialClusters.end()) + 1;
  }

  // `computeCentroids` can come back empty, for instance when the initial labels do not match the
  // embeddings in number. The fallback then supplies one overall mean, so everything falls to a
  // single speaker.
  Vectors centroids = computeCentroids(trainingEmbeddings, vbxOutput, initialClusters).centroids;
  if (centroids.empty()) centroids = computeFallbackCentroids(embeddingFeatures);

  // After a k-means re-clustering the clusters are no longer VBx's, so the plain choice serves.
  const bool constrained = config_.clustering.constrainedAssignment && !vbxOutput.wasAdjusted &&
                           centroids.size() >= 2;
  // All timed embeddings are assigned here, including those left out of training. The constrained
  // path needs `chunkIndices` to tell which embeddings share a window; with a single centroid
  // there is nothing to choose between, so the plain path is taken.
  const std::vector<int> assignments =
      constrained ? ConstrainedClusterAssignment::assign(
                        centroidScores(embeddingFeatures, centroids), chunkIndices)
                  : assignEmbeddings(embeddingFeatures, centroids);
  // Labels are indices into `centroids`, so its size is the limit for a valid label.
  const std::vector<std::vector<int>> chunkAssignments = buildChunkAssignments(
      prepared.segmentation, timed, assignments, static_cast<int>(centroids.size()));
  // The clustering's copies of the embeddings are done with; reconstruction's frame grid is
  // the next large allocation.
  trainingSubset = {};
  trainingRhoSubset = {};
  embeddingFeatures = {};
  rhoFeatures = {};

  // Taken before reconstruction, so building the segments, the speaker database and the export
  // counts as post-processing.
  const double clusteringSeconds = secondsSince(clusteringStart);
  const std::string secondsText = platform::NumberFormatting::description(clusteringSeconds);
  if (assignments.empty()) {
    logger_.debug("Clustering completed in " + secondsText + "s with no assignments");
  } else {
    logger_.debug("Clustering completed in " + secondsText + "s with " +
                  std::to_string(centroids.size()) + " centroids (assignment histogram: " +
                  histogramText(assignments) + ")");
  }

  // Stays an empty function when re-embedding is disabled or no centroids exist; reconstruction
  // receives it either way.
  OfflineReconstruction::SpanEmbedder spanEmbedder;
  if (config_.zeroVoteReembed.enabled && !centroids.empty()) {
    // Held by shared pointer because std::function may copy its callable: the copies then share
    // one extractor instead of each carrying its own.
    auto extractor = std::make_shared<const OfflineEmbeddingExtractor>(
        models->fbankModel, models->embeddingModel, pldaTransform, config_);
    spanEmbedder = [extractor, source = prepared.audioSource](
                       double start, double end) -> std::optional<std::vector<float>> {
      // A standard exception while embedding one span becomes "no embedding" for that span, so it
      // does not end the whole run.
      try {
        return extractor->embedSpan(*source, start, end);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
  }

  const OfflineReconstruction reconstruction(config_, AppLogger("OfflineReconstruction"));
  // `chunkAssignments` holds indices into `centroids`, so the two must be passed on together and
  // in unchanged order. The speaker database is derived from the finished segments and therefore
  // has to come second.
  std::vector<TimedSpeakerSegment> segments =
      reconstruction.buildSegments(prepared.segmentation, chunkAssignments, centroids, spanEmbedder);
  std::map<std::string, std::vector<float>> speakerDatabase =
      reconstruction.buildSpeakerDatabase(segments);

  // An export error leaves the call here, before a result is put together, so the caller gets no
  // segments in that case.
  if (config_.export_.embeddingsPath) {
    exportEmbeddings(timed, assignments, *config_.export_.embeddingsPath);
  }
  std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings;
  if (config_.exposeChunkEmbeddings) {
    chunkEmbeddings = buildPublicChunkEmbeddings(timed, assignments, logger_);
  }

  const double callSeconds = secondsSince(callStart);
  // Whatever the wall time of both stages leaves after the three measured parts. Segmentation and
  // extraction overlap, so their sum can exceed the wall time: with 10 s preparation, 3 s here, 8
  // s segmentation, 7 s extraction and 2 s clustering the difference is −4, which is clamped to 0.
  const double postProcessingSeconds =
      std::max(0.0, prepared.prepareWallSeconds + callSeconds - prepared.segmentationSeconds -
                        prepared.embeddingExtractionSeconds - clusteringSeconds);
  PipelineTimings timings(models->compilationDuration, prepared.audioLoadingSeconds,
                          prepared.segmentationSeconds, prepared.embeddingExtractionSeconds,
                          clusteringSeconds, postProcessingSeconds);
  // A sum of work, not elapsed time: the same example gives 2 + 8 + 7 = 17 s, although only 13 s
  // passed.
  timings.totalInferenceSeconds =
      clusteringSeconds + prepared.segmentationSeconds + prepared.embeddingExtractionSeconds;

  DiarizationResult result;
  result.segments = std::move(segments);
  result.speakerDatabase = std::move(speakerDatabase);
  result.chunkEmbeddings = std::move(chunkEmbeddings);
  result.timings = timings;
  return result;
}

// Returns the ascending indices of embeddings whose values are all finite; a single NaN or
// infinity excludes the whole embedding. With NaN in the second of three, the result is {0, 2}. If
// none qualifies, all indices are returned, so a non-empty input never yields an empty selection.
std::vector<int> OfflineDiarizerManager::selectTrainingEmbeddings(
    const std::vector<TimedEmbedding>& timedEmbeddings) {
  std::vector<int> indices;
  for (size_t i = 0; i < timedEmbeddings.size(); ++i) {
    const std::vector<float>& values = timedEmbeddings[i].embedding256;
    if (std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); })) {
      indices.push_back(static_cast<int>(i));
    }
  }
  if (!indices.empty()) return indices;
  for (size_t i = 0; i < timedEmbeddings.size(); ++i) indices.push_back(static_cast<int>(i));
  return indices;
}

// Tries three sources in order: the centroids of a speaker-count adjustment, the means weighted by
// VBx's `gamma` over its active clusters, and plain means over the initial labels. Row j of
// `gamma` belongs to training embedding j.
OfflineDiarizerManager::CentroidSet OfflineDiarizerManager::computeCentroids(
    const Vectors& trainingEmbeddings, const VBxOutput& vbxOutput,
    const std::vector<int>& initialClusters) {
  if (trainingEmbeddings.empty()) return {};
  // Adjusted centroids are taken as they are, and each label maps to itself.
  if (vbxOutput.wasAdjusted && !vbxOutput.centroids.empty()) {
    CentroidSet set{vbxOutput.centroids, {}};
    for (size_t k = 0; k < set.centroids.size(); ++k) set.mapping[static_cast<int>(k)] = static_cast<int>(k);
    return set;
  }
  if (!vbxOutput.gamma.empty() && !vbxOutput.pi.empty()) {
    std::vector<int> active;
    for (size_t k = 0; k < vbxOutput.pi.size(); ++k) {
      // Clusters whose weight in `pi` is not above the threshold get no centroid, so no embedding
      // can be assigned to them later.
      if (vbxOutput.pi[k] > VBxOutput::activeClusterEpsilon) active.push_back(static_cast<int>(k));
    }
    if (!active.empty()) {
      const size_t dimension = trainingEmbeddings.front().size();
      // The smaller count guards against reading past either array when their lengths differ.
      const size_t rows = std::min(trainingEmbeddings.size(), vbxOutput.gamma.size());
      CentroidSet set;
      for (int k : active) {
        // Closes the gaps left by inactive clusters: if only 0 and 2 are active, the mapping is 0
        // → 0 and 2 → 1.
        set.mapping[k] = static_cast<int>(set.centroids.size());
        std::vector<double> centroid(dimension, 0.0);
        double weightSum = 0;
        for (size_t j = 0; j < rows; ++j) {
          const std::vector<double>& gammaRow = vbxOutput.gamma[j];
          // A row too short to have this column counts as weight 0, and the test below also skips
          // NaN weights.
          const double weight = static_cast<size_t>(k) < gammaRow.size() ? gammaRow[k] : 0.0;
          if (!(weight > 0)) continue;
          weightSum += weight;
          const std::vector<double>& embedding = trainingEmbeddings[j];
          for (size_t d = 0; d < dimension && d < embedding.size(); ++d) {
            centroid[d] += weight * embedding[d];
          }
        }
        // Turns the sum into a weighted mean: weights 0.9 and 0.1 on the values 1 and 2 give 1.1.
        // A cluster without any weight keeps its zero vector, so its place in the set still
        // matches the mapping.
        if (weightSum > 0) {
          for (double& value : centroid) value /= weightSum;
        }
        set.centroids.push_back(std::move(centroid));
      }
      return set;
    }
  }
  return computeCentroidsFromClusters(trainingEmbeddings, initialClusters);
}

// Takes the plain mean of each label's embeddings. A length mismatch returns an empty set, which
// makes `cluster()` use the fallback centroid.
OfflineDiarizerManager::CentroidSet OfflineDiarizerManager::computeCentroidsFromClusters(
    const Vectors& embeddings, const std::vector<int>& clusters) {
  if (embeddings.empty() || embeddings.size() != clusters.size()) return {};
  const size_t dimension = embeddings.front().size();
  std::map<int, std::pair<std::vector<double>, int>> sums;  // label → (sum, count)
  for (size_t i = 0; i < embeddings.size(); ++i) {
    // Inserts a zero sum only when the label is new; otherwise the existing entry is returned and
    // added to.
    auto& [sum, count] = sums.try_emplace(clusters[i], std::vector<double>(dimension, 0.0), 0)
                             .first->second;
    for (size_t d = 0; d < dimension && d < embeddings[i].size(); ++d) sum[d] += embeddings[i][d];
    ++count;
  }
  CentroidSet set;
  // The map iterates in ascending label order, which fixes the centroid order: labels {5, 2, 5}
  // map 2 → 0 and 5 → 1. Each entry has counted at least one embedding, so the division is never
  // by zero.
  for (auto& [label, entry] : sums) {
    set.mapping[label] = static_cast<int>(set.centroids.size());
    for (double& value : entry.first) value /= entry.second;
    set.centroids.push_back(std::move(entry.first));
  }
  return set;
}

// One centroid, the mean of all embeddings, or none for empty input.
Vectors OfflineDiarizerManager::computeFallbackCentroids(const Vectors& embeddings) {
  if (embeddings.empty()) return {};
  const size_t dimension = embeddings.front().size();
  std::vector<double> mean(dimension, 0.0);
  for (const std::vector<double>& embedding : embeddings) {
    for (size_t d = 0; d < dimension && d < embedding.size(); ++d) mean[d] += embedding[d];
  }
  const double scale = 1.0 / static_cast<double>(embeddings.size());
  for (double& value : mean) value *= scale;
  return {mean};
}

// Cosine similarities, with one row per embedding and one column per centroid. Scaling both sides
// to unit length first makes the dot product depend on direction alone, so loud differences in
// vector length do not matter.
Vectors OfflineDiarizerManager::centroidScores(const Vectors& embeddingFeatures,
                                               const Vectors& centroids) {
  Vectors unitCentroids;
  for (const std::vector<double>& centroid : centroids) unitCentroids.push_back(normalized(centroid));
  Vectors scores;
  scores.reserve(embeddingFeatures.size());
  for (const std::vector<double>& embedding : embeddingFeatures) {
    const std::vector<double> unit = normalized(embedding);
    std::vector<double> row;
    row.reserve(unitCentroids.size());
    for (const std::vector<double>& centroid : unitCentroids) {
      // Vectors of different sizes score a neutral 0; `dot` would otherwise read beyond the
      // shorter one.
      const bool comparable = !unit.empty() && unit.size() == centroid.size();
      row.push_back(comparable ? dot(unit, centroid) : 0.0);
    }
    scores.push_back(std::move(row));
  }
  return scores;
}

std::vector<int> OfflineDiarizerManager::assignEmbeddings(const Vectors& embeddingFeatures,
                                                          const Vectors& centroids) {
  if (embeddingFeatures.empty()) return {};
  // Still one label per embedding, as the callers pair labels by position.
  if (centroids.empty()) return std::vector<int>(embeddingFeatures.size(), 0);
  std::vector<int> labels;
  for (const std::vector<double>& row : centroidScores(embeddingFeatures, centroids)) {
    int best = 0;
    double bestScore = -std::numeric_limits<double>::infinity();
    for (size_t k = 0; k < row.size(); ++k) {
      // The strict comparison keeps the first of equal scores: {0.2, 0.7, 0.7} picks 1. NaN never
      // compares greater, so a row of only NaN stays at 0.
      if (row[k] > bestScore) {
        bestScore = row[k];
        best = static_cast<int>(k);
      }
    }
    labels.push_back(best);
  }
  return labels;
}

std::vector<std::vector<int>> OfflineDiarizerManager::buildChunkAssignments(
    const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& timedEmbeddings,
    const std::vector<int>& assignments, int clusterCount) {
  // Rows are windows and columns are local speakers; −2 remains wherever no valid assignment
  // arrives. Negative counts are raised to 0, since as a vector size they would turn into huge
  // unsigned values.
  std::vector<std::vector<int>> matrix(std::max(0, segmentation.numChunks),
                                       std::vector<int>(std::max(0, segmentation.numSpeakers), -2));
  const size_t count = std::min(timedEmbeddings.size(), assignments.size());
  for (size_t i = 0; i < count; ++i) {
    const TimedEmbedding& embedding = timedEmbeddings[i];
    const int assignment = assignments[i];
    const bool inRange = embedding.chunkIndex >= 0 && embedding.chunkIndex < segmentation.numChunks &&
                         embedding.speakerIndex >= 0 &&
                         embedding.speakerIndex < segmentation.numSpeakers && assignment >= 0 &&
                         assignment < clusterCount;
    // An entry out of range is skipped, leaving its cell at −2. Window 3, local speaker 1 and
    // label 0 set matrix[3][1] to 0; a later entry for the same cell replaces an earlier one.
    if (inRange) matrix[embedding.chunkIndex][embedding.speakerIndex] = assignment;
  }
  return matrix;
}

}  // namespace sonarelle
