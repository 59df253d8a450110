// FeatureFrames runs a front end over a waveform and copies the leading frames of its "features"
// array, laid out [1, frames, width], into an encoder input buffer. Values are taken in logical order through
// the array's strides, so padded or transposed outputs are copied correctly; dense Float32
// features of the buffer's width go over as one block.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace platform {
class MLModel;
class MLMultiArray;
}

namespace sonarelle::FeatureFrames {

// fromPreprocessor runs `preprocessor` over "waveform" [1, N] (each sample times `waveformScale`)
// and returns its "features", checked to be a readable rank-3 array (or one with an empty
// dimension). A missing, misshapen or unreadable output is ASRError::processingFailed naming
// `engine` ("<engine> preprocessor produced no `features`", "… of shape [..], expected
// [1, T, <featureDim>]", or the reader's refusal); the model's own errors pass through.
std::shared_ptr<platform::MLMultiArray> fromPreprocessor(platform::MLModel& preprocessor,
                                                         const std::vector<float>& audio, float waveformScale,
                                                         int featureDim, const std::string& engine);

// copyLeading writes frames 0 … frames − 1 of batch 0 into `destination`, `width` values per
// frame (frame t at t × width). A narrower feature frame leaves the rest of its row untouched,
// a wider one is cut. An array of batch 0 copies nothing; one whose strides reach past its
// storage throws std::out_of_range before anything is copied. Preconditions: `features` has rank 3, 0 ≤ frames ≤ shape[1], and
// `destination` holds frames × width values.
void copyLeading(const platform::MLMultiArray& features, int frames, int width, float* destination);

}  // namespace sonarelle::FeatureFrames
