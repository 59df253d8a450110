// Model folders of realistic size for the streaming recognisers' benchmark, written with the
// builder over random weights.
//
// End of utterance (one folder per chunk size, about 120 M parameters, Float32):
//   streaming_encoder  the chunk's 128 mel bands after the pre-encode cache; conv subsampling by 8
//                      (3×3 stride-2 convolutions of 256 channels, the last two depthwise then
//                      pointwise), a linear to 512, 17 cache-aware Conformer layers (half-step
//                      feed-forward 512 → 2,048, 8-head attention over 70 cached frames and the
//                      chunk's, convolution module with a depthwise kernel of 9 over 8 cached
//                      frames, half-step feed-forward, layer norm); the fixed caches [17, 1, 70,
//                      512] and [17, 1, 512, 8] come back updated
//   decoder            embedding 1,027 × 640 and one LSTM layer of 640
//   joint_decision     512 → 640 and 640 → 640, ReLU, 640 → 1,027; "token_id" by arg-max
// Nemotron (one folder per chunk size, about 290 M parameters):
//   encoder/encoder_int8  the same layout at width 1,024 with feed-forward 4,096 and 12 layers
//                      (half the real depth), every weight matrix int8 through
//                      constexpr_affine_dequantize; caches [1, 12, 70, 1024] and [1, 12, 1024, 8]
//   decoder            embedding 1,025 × 640 and two LSTM layers of 640
//   joint              1,024 → 640 and 640 → 640, ReLU, 640 → 1,025 "logits"
// The multilingual Nemotron folder is put together by its own benchmark from the pieces below:
// the same encoder with a prompt input, an attention cache of 56 and "encoder_proj", the decoder,
// and the joint bare, fused with the decoder and batched over K projected frames.
// The joints' blank bias is set so that a frame emits a token with about the probability given,
// first estimated on unit-variance encoder frames; the benchmark then sets it again from the
// frames the encoder gives for speech (blankLead), so the decoders do realistic work.
#pragma once

#include <filesystem>
#include <vector>

#include "ASR/Parakeet/Streaming/EOU/StreamingChunkSize.h"

namespace streaming_bench {

struct FolderSize {
  long parameters = 0;
  double gigabytes = 0;  // on disk
};

// Writes the folder unless it is complete already (a rerun of the same program).
FolderSize writeEouFolder(const std::filesystem::path& folder, sonarelle::StreamingChunkSize size,
                          double emissionProbability);
// `chunkMs` 560, 1120 or 2240.
FolderSize writeNemotronFolder(const std::filesystem::path& folder, int chunkMs, double emissionProbability);

// The joint's weights (the same on every call for the same sizes): encoder and prediction
// projections to 640, ReLU, output layer over the vocabulary whose last entry is the blank.
struct JointWeights {
  int encoderWidth = 0, vocabulary = 0;
  std::vector<float> encoder, encoderBias, prediction, predictionBias, output, outputBias;
  // Applied to the encoder frame first, (frame − mean) · scale per channel: set from the frames
  // of speech so that their differences, not what all frames share, decide between token and
  // blank (a random encoder's frames are much alike).
  std::vector<float> frameMean, frameScale;
};
// Output biases of −100 for the `suppressed` ids, which then never win.
JointWeights jointWeights(int encoderWidth, int vocabulary, const std::vector<int>& suppressed);
// How much the blank's bias must grow so that, over every frame paired with the prediction
// outputs in turn, a token beats the blank with `emissionProbability`.
float blankLead(const JointWeights& w, const std::vector<std::vector<float>>& frames,
                const std::vector<std::vector<float>>& predictions, double emissionProbability);
// "<encoderName>" [1, encoderWidth, 1] and "<decoderName>" [1, 640, 1] → "logits" [1, vocabulary],
// or with `argmax` the best id as "token_id" [1, 1, 1].
void writeJoint(const std::filesystem::path& path, const JointWeights& w, const char* encoderName,
                const char* decoderName, bool argmax);

// Each writer below writes a package for a path ending in ".mlpackage", else a compiled model,
// and returns the parameters it made where it makes random ones.

// The cache-aware Conformer of the Nemotron folders at width 1,024 (feed-forward 4,096, 8 heads,
// int8 weight matrices): "mel" [1, 128, chunkFrames + preEncode], "mel_length" [1], "cache_channel"
// [1, layers, attentionCache, 1024], "cache_time" [1, layers, 1024, 8], "cache_len" [1] →
// "encoded" [1, 1024, chunkFrames / 8] and the updated caches and length.
struct NemotronEncoder {
  int chunkFrames = 112, preEncode = 9, layers = 12, attentionCache = 70;
  // With prompts, a "prompt_id" [1] input whose embedding is added to every frame.
  int prompts = 0;
  // With masksCache, attention skips the cached frames "cache_len" says are not filled yet.
  bool masksCache = false;
  // When set, the frames come out as (frame − mean) · scale per channel.
  std::vector<float> frameMean, frameScale;
  // When set, "encoder_proj" [1, frames, 640]: the joint's encoder side of each frame put out.
  const JointWeights* projection = nullptr;
};
long writeNemotronEncoder(const std::filesystem::path& path, const NemotronEncoder& encoder);
// The prediction network: embedding vocabulary × 640 and `layers` LSTM layers of 640; "<token>"
// [1, 1] and "h_in", "c_in" [layers, 1, 640] → "<output>" [1, 640, 1], "h_out", "c_out".
long writeDecoder(const std::filesystem::path& path, int vocabulary, int layers, const char* token,
                  const char* tokenLength, const char* output);
// writeDecoder's network ("token", "token_length") and the joint over "encoder" [1, width, 1] in
// one model: "logits" [1, vocabulary], "h_out", "c_out".
void writeDecoderJoint(const std::filesystem::path& path, const JointWeights& w, int layers);
// The joint after its encoder side, over K frames at once: "encoder_proj" [1, K, 640] and
// "decoder" [1, 640, 1] → "logits" [1, K, 1, vocabulary].
void writeBatchedJoint(const std::filesystem::path& path, const JointWeights& w, int k);

}  // namespace streaming_bench
