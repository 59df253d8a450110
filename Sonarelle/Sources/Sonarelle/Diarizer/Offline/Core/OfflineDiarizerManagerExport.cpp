// The manager's two optional outputs of per-window embeddings: the JSON export and the result's
// chunk embeddings.
#include "Diarizer/Offline/Core/OfflineDiarizerManager.h"
#include "Foundation/FileWriting.h"
#include "Foundation/JSONCoding.h"
#include "Foundation/JSONWriter.h"

namespace sonarelle {

namespace {

// Turns the zero-based cluster index into a one-based name: 0 gives "S1".
std::string speakerName(int assignment) {
  std::string name = "S";
  name += std::to_string(assignment + 1);
  return name;
}

}  // namespace

void OfflineDiarizerManager::exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                              const std::vector<int>& assignments,
                                              const std::string& path) const {
  // The whole array is built in memory before the file is touched, so a number that cannot be
  // encoded throws while an existing file at `path` is still intact.
  platform::JSONWriter json;
  json.beginArray();
  for (size_t i = 0; i < embeddings.size(); ++i) {
    const TimedEmbedding& embedding = embeddings[i];
    // With three embeddings and two assignments, the third is written with −1 instead of reading
    // past the end.
    const int cluster = i < assignments.size() ? assignments[i] : -1;
    json.beginObject();
    json.key("chunkIndex").number(std::to_string(embedding.chunkIndex));
    json.key("speakerIndex").number(std::to_string(embedding.speakerIndex));
    json.key("startFrame").number(std::to_string(embedding.startFrame));
    json.key("endFrame").number(std::to_string(embedding.endFrame));
    // Times go through `jsonNumber` because std::to_string would cut a floating-point value to six
    // decimals; for the integer fields above it is exact.
    json.key("startTime").number(platform::jsonNumber(embedding.startTime));
    json.key("endTime").number(platform::jsonNumber(embedding.endTime));
    json.key("embedding256").beginArray();
    for (float value : embedding.embedding256) json.number(platform::jsonNumber(value));
    json.endArray();
    json.key("rho128").beginArray();
    for (double value : embedding.rho128) json.number(platform::jsonNumber(value));
    json.endArray();
    json.key("cluster").number(std::to_string(cluster));
    json.endObject();
  }
  json.endArray();
  platform::writeFile(path, json.text());
  // Reached only after the write has succeeded, since a file error leaves the method first.
  logger_.info("Exported " + std::to_string(embeddings.size()) + " embeddings to " + path);
}

std::vector<ChunkEmbedding> OfflineDiarizerManager::buildPublicChunkEmbeddings(
    const std::vector<TimedEmbedding>& timedEmbeddings, const std::vector<int>& assignments,
    const AppLogger& logger) {
  // Labels belong to embeddings purely by position, so with differing counts no pairing can be
  // relied on. `cluster()` then reports an empty list, which differs from the absent value it
  // gives when chunk embeddings are not requested.
  if (timedEmbeddings.size() != assignments.size()) {
    logger.warning("buildPublicChunkEmbeddings: timedEmbeddings.count (" +
                   std::to_string(timedEmbeddings.size()) + ") != assignments.count (" +
                   std::to_string(assignments.size()) + "); chunkEmbeddings will be empty");
    return {};
  }
  std::vector<ChunkEmbedding> chunkEmbeddings;
  chunkEmbeddings.reserve(timedEmbeddings.size());
  for (size_t i = 0; i < timedEmbeddings.size(); ++i) {
    const TimedEmbedding& embedding = timedEmbeddings[i];
    ChunkEmbedding chunk;
    // `speakerId` names the speaker across the whole recording, while `speakerIndex` below is the
    // speaker's slot within its own window; the same person can have different slots in different
    // windows.
    chunk.speakerId = speakerName(assignments[i]);
    chunk.chunkIndex = embedding.chunkIndex;
    chunk.speakerIndex = embedding.speakerIndex;
    chunk.startTimeSeconds = embedding.startTime;
    chunk.endTimeSeconds = embedding.endTime;
    chunk.embedding256 = embedding.embedding256;
    chunk.rho128 = embedding.rho128;
    chunkEmbeddings.push_back(std::move(chunk));
  }
  return chunkEmbeddings;
}

}  // namespace sonarelle
