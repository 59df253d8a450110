// Voice activity models of realistic size for vad-bench, written with the model builder. Their
// weights are random (seeded), so their probabilities mean little beyond loudness; what they
// cost is what a trained model of the same shape costs.
#pragma once

#include <filesystem>

namespace vadbench {

// The recurrent detector: a learned 1-D convolution front end of 258 filters (window 256, hop
// 128) read as 129 magnitudes, four 1-D convolutions of 128 channels (kernels 3, 3, 1, 1; two of
// stride 2), an LSTM of 128 that starts from the state inputs, and a sigmoid head with a fixed
// loudness term that makes loud chunks speech. Returns the parameter count.
long writeRecurrentModel(const std::filesystem::path& path);

// The FSMN pair: a preprocessor with a fixed 80-band filter bank (a windowed DFT by convolution,
// power, a triangular mel matrix, log) and frames stacked five deep to 400 values, and a scorer
// with an input projection to 128, four FSMN layers of 128 (a 384-wide feed-forward block and a
// causal 20-tap memory) and a two-way softmax, plus a fixed loudness term that makes loud frames
// speech. Returns the scorer's parameter count.
long writeFsmnModels(const std::filesystem::path& folder);

}  // namespace vadbench
