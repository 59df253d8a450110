// StreamingAsrUtils holds the stateless helpers the streaming recognisers share: buffering
// converted audio, clearing the shared stream state, flushing the last partial chunk and
// decoding token ids. Every list they change belongs to the caller, who serialises access.
#pragma once

#include <functional>
#include <vector>

#include "ASR/Parakeet/Streaming/Tokenizer.h"

namespace platform {
class AVAudioPCMBuffer;
}

namespace sonarelle {

class AudioConverter;

namespace StreamingAsrUtils {

// Appends the buffer's samples converted by `converter` (mono Float32 at its target rate). A
// conversion error propagates and nothing is appended.
void appendAudio(const platform::AVAudioPCMBuffer& buffer, const AudioConverter& converter,
                 std::vector<float>& audioBuffer);

// Empties both lists and sets the counter to 0.
void resetSharedState(std::vector<float>& audioBuffer, std::vector<int>& accumulatedTokenIds,
                      int& processedChunks);

using ChunkOperation = std::function<void(const std::vector<float>& chunk)>;

// Processes everything buffered: each whole chunk of `chunkSamples` in order, then the rest
// padded with zeros to one chunk; then the list is empty. False, with no call, for an empty
// list. When a chunk fails its error propagates and the list holds what was not processed (the
// rest padded when the failing chunk was the padded one). Throws ASRError::processingFailed for
// a chunk length below 1.
bool processRemainingAudio(std::vector<float>& audioBuffer, int chunkSamples,
                           const ChunkOperation& processChunk);

// The text tokenizer.decode gives for `ids`.
std::string decodeTokens(const std::vector<int>& ids, const Tokenizer& tokenizer);

}  // namespace StreamingAsrUtils
}  // namespace sonarelle
