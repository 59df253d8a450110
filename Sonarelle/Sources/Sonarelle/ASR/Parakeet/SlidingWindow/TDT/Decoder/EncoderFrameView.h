// EncoderFrameView reads one encoder frame at a time straight out of an encoder's output array,
// in either axis order ([1, hidden, time] or [1, time, hidden]) and with any strides, so the
// decoder never transposes or densifies the whole output. It keeps the array alive and reads
// it in place; the array must not change while the view is used.
#pragma once

#include <memory>

#include "ModelRuntime/MLMultiArray.h"

namespace sonarelle {

struct EncoderFrameView {
  int hiddenSize = 0;  // values per frame, the expected encoder width
  int count = 0;       // frames that may be read
  std::shared_ptr<platform::MLMultiArray> array;
  int timeAxis = 0;        // 2 for [1, hidden, time], 1 for [1, time, hidden]
  int hiddenAxis = 0;      // the other of 1 and 2
  int timeStride = 0;      // elements between consecutive frames
  int hiddenStride = 0;    // elements between consecutive values of one frame
  int timeBaseOffset = 0;  // elements from basePointer to frame 0
  const float* basePointer = nullptr;

  // The view over `encoderOutput` of the first min(time axis, validLength) frames. The hidden
  // axis is axis 1 when its length is expectedHiddenSize (so that reading wins when width and
  // frame count are equal), else axis 2. Throws ASRError::processingFailed for a rank other than
  // 3, a batch other than 1, no axis of the expected width, no frames, data that is not
  // Float32, or strides that reach past the array's storage. Precondition: an array.
  EncoderFrameView(std::shared_ptr<platform::MLMultiArray> encoderOutput, int validLength,
                   int expectedHiddenSize);

  // copyFrame writes the hiddenSize values of frame `index` to `destination`, one every
  // destinationStride elements. Throws ASRError::processingFailed for an index outside
  // 0 ..< count or a hidden stride of 0.
  void copyFrame(int index, float* destination, int destinationStride) const;
};

}  // namespace sonarelle
