/*
 * Moves audio from platform buffers into a caller's sample list and drains that list through a
 * chunk callback. No state is kept between calls, so the list itself records what is still to be
 * processed, even after a failed chunk.
 */
#include "ASR/Parakeet/Streaming/StreamingAsrUtils.h"

#include "ASR/Parakeet/AsrTypes.h"
#include "Shared/AudioConverter.h"

namespace sonarelle::StreamingAsrUtils {

void appendAudio(const platform::AVAudioPCMBuffer& buffer, const AudioConverter& converter,
                 std::vector<float>& audioBuffer) {
  const std::vector<float> samples = converter.resampleBuffer(buffer);
  audioBuffer.insert(audioBuffer.end(), samples.begin(), samples.end());
}

void resetSharedState(std::vector<float>& audioBuffer, std::vector<int>& accumulatedTokenIds,
                      int& processedChunks) {
  audioBuffer.clear();
  accumulatedTokenIds.clear();
  processedChunks = 0;
}

bool processRemainingAudio(std::vector<float>& audioBuffer, int chunkSamples,
                           const ChunkOperation& processChunk) {
  if (chunkSamples < 1) {
    throw ASRError::processingFailed("Chunk length must be at least one sample, got " +
                                     std::to_string(chunkSamples));
  }
  if (audioBuffer.empty()) return false;
  const auto chunk = static_cast<std::size_t>(chunkSamples);
  // Counts the samples already processed. Erasing them once at the end avoids shifting the list
  // after each chunk. With 2500 samples and chunks of 1000, the loop makes two calls and leaves
  // done at 2000.
  std::size_t done = 0;
  try {
    while (audioBuffer.size() - done >= chunk) {
      processChunk(std::vector<float>(audioBuffer.begin() + static_cast<std::ptrdiff_t>(done),
                                      audioBuffer.begin() + static_cast<std::ptrdiff_t>(done + chunk)));
      // Advances only after the callback returns, so a chunk that throws stays in the list.
      done += chunk;
    }
    if (done < audioBuffer.size()) {
      audioBuffer.erase(audioBuffer.begin(), audioBuffer.begin() + static_cast<std::ptrdiff_t>(done));
      // The processed front is already gone, so the handler below must erase nothing more if the
      // padded chunk throws.
      done = 0;
      audioBuffer.resize(chunk, 0.0f);
      processChunk(audioBuffer);
    }
  } catch (...) {
    audioBuffer.erase(audioBuffer.begin(), audioBuffer.begin() + static_cast<std::ptrdiff_t>(done));
    throw;
  }
  audioBuffer.clear();
  return true;
}

std::string decodeTokens(const std::vector<int>& ids, const Tokenizer& tokenizer) {
  return tokenizer.decode(ids);
}

}  // namespace sonarelle::StreamingAsrUtils
