// LogitsArgmax reads a logits array laid out [batch, frames, vocabulary] straight from its
// memory: the greedy token of each frame, and copies of the first few frame rows. Only batch 0
// is read, through ModelOutputReader: Float32 rows are scanned in place; Float16 rows are widened
// in bulk one frame row at a time into a buffer that stays in cache; Double and Int32 are
// converted. Frame rows may be padded (a frame stride above the vocabulary width); padding is
// never read. An array of batch 0, or whose strides reach past its storage, has no frames.
// Nothing here throws or keeps state, and nothing outside the array is ever read.
#pragma once

#include <vector>

namespace platform {
class MLMultiArray;
}

namespace sonarelle::LogitsArgmax {

// argmaxPerFrame gives the index of the largest logit of frames 0 … frames − 1, in order; on
// equal maxima the lowest index wins and NaN never wins. `frames` is clamped to 0 … T
// (shape[1]); an array of rank below 3 gives an empty list, and a frame of width 0 gives 0.
std::vector<int> argmaxPerFrame(const platform::MLMultiArray& logits, int frames);

// leadingRows copies the logits of the first min(count, T) frames, each exactly V (shape[2])
// values in vocabulary order. `count` ≤ 0, T = 0 or a rank below 3 give an empty list.
std::vector<std::vector<float>> leadingRows(const platform::MLMultiArray& logits, int count);

}  // namespace sonarelle::LogitsArgmax
