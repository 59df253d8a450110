/*
 * Turns audio into a feature array with one model run, then packs the wanted frames into a buffer
 * the caller owns. Both functions have ModelOutputReader judge the array's layout: the first
 * reports a bad one as a processing error, but lets an array with an empty dimension through,
 * which copyLeading then treats as nothing to copy.
 */
#include "ASR/Shared/FeatureFrames.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "ASR/Parakeet/AsrTypes.h"
#include "Foundation/Precondition.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLFeatureValue.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLMultiArray.h"
#include "Shared/MLModelOperations.h"
#include "Shared/MLMultiArrayOperations.h"
#include "Shared/ModelOutputReader.h"

namespace sonarelle::FeatureFrames {

std::shared_ptr<platform::MLMultiArray> fromPreprocessor(platform::MLModel& preprocessor,
                                                         const std::vector<float>& audio, float waveformScale,
                                                         int featureDim, const std::string& engine) {
  auto waveform = scaledWaveform(audio, waveformScale);
  const platform::MLDictionaryFeatureProvider input({{"waveform", platform::MLFeatureValue(waveform)}});
  auto features = multiArrayFeature(*preprocessor.prediction(input), "features");
  if (!features) throw ASRError::processingFailed(engine + " preprocessor produced no `features`");
  if (features->shape().size() != 3) {
    // Only the rank is tested. featureDim just completes the message, and a differing width is
    // left to copyLeading.
    throw ASRError::processingFailed(engine + " preprocessor produced `features` of shape " +
                                     bracketedShape(features->shape()) + ", expected [1, T, " +
                                     std::to_string(featureDim) + "]");
  }
  const ModelOutputReader reader(*features, 3);
  if (!reader.readable() && reader.fault() != ModelOutputReader::Fault::emptyDimension) {
    throw ASRError::processingFailed(reader.refusal(engine + " preprocessor output `features`"));
  }
  return features;
}

void copyLeading(const platform::MLMultiArray& features, int frames, int width, float* destination) {
  const auto& shape = features.shape();
  platform::precondition(shape.size() == 3 && frames >= 0 && frames <= shape[1] && width >= 0,
                         "feature frames of a rank-3 array within its frame count");
  const ModelOutputReader reader(features, 3);
  // This return has to precede the readability check, because an empty dimension also makes the
  // reader unreadable and would throw there.
  if (frames == 0 || width == 0 || reader.fault() == ModelOutputReader::Fault::emptyDimension) return;
  if (!reader.readable()) throw std::out_of_range(reader.refusal("features"));
  const int copied = std::min(shape[2], width);
  const auto& strides = features.strides();
  // One block copy is right only if values are adjacent, no row is cut or left short, and each
  // frame starts width values after the last. With width 80, a strides[1] of 96 means 16 values of
  // padding per row, so such frames go through the loop.
  const bool rowsDense = features.dataType() == platform::MLMultiArrayDataType::float32 &&
                         strides[2] == 1 && copied == width && strides[1] == width;
  if (rowsDense) {
    std::memcpy(destination, features.dataPointer(),
                static_cast<std::size_t>(frames) * width * sizeof(float));
    return;
  }
  for (int t = 0; t < frames; ++t) {
    reader.copyLine({0, t, 0}, 2, copied, destination + static_cast<std::ptrdiff_t>(t) * width);
  }
}

}  // namespace sonarelle::FeatureFrames
