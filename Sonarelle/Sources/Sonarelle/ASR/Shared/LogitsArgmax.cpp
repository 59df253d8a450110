#include "ASR/Shared/LogitsArgmax.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "ModelRuntime/MLMultiArray.h"
#include "Numerics/VDSP.h"
#include "Shared/ModelOutputReader.h"

namespace sonarelle::LogitsArgmax {

namespace {

// Frames of batch 0 to read, clamped to what the array holds; 0 when there is no batch row or
// the reader refuses the array. `empty` frames have width 0 and read nothing.
struct Frames {
  int count = 0;
  bool empty = false;
};

Frames framesOf(const ModelOutputReader& reader, int requested) {
  const auto& shape = reader.shape();
  if (shape.size() < 3) return {};
  const int count = std::clamp(requested, 0, std::max(shape[1], 0));
  if (reader.readable()) return {count, false};
  const bool widthZero = reader.fault() == ModelOutputReader::Fault::emptyDimension &&
                         shape[2] == 0 && shape[0] >= 1;
  return widthZero ? Frames{count, true} : Frames{};
}

// Calls row(values) for frames 0 … count − 1 with the frame's logits as Float32.
template <class Row>
void forEachRow(const ModelOutputReader& reader, int count, Row&& row) {
  std::vector<int> start(reader.shape().size(), 0);
  std::vector<float> scratch;
  for (int t = 0; t < count; ++t) {
    start[1] = t;
    row(reader.line(start, 2, scratch));
  }
}

}  // namespace

std::vector<int> argmaxPerFrame(const platform::MLMultiArray& logits, int frames) {
  const ModelOutputReader reader(logits, 3, ModelOutputReader::anyRank);
  const Frames f = framesOf(reader, frames);
  std::vector<int> ids;
  if (f.empty) {
    ids.assign(static_cast<std::size_t>(f.count), 0);
    return ids;
  }
  ids.reserve(static_cast<std::size_t>(f.count));
  forEachRow(reader, f.count, [&](std::span<const float> row) {
    ids.push_back(static_cast<int>(platform::vDSP_maxvi(row.data(), 1, row.size()).index));
  });
  return ids;
}

std::vector<std::vector<float>> leadingRows(const platform::MLMultiArray& logits, int count) {
  const ModelOutputReader reader(logits, 3, ModelOutputReader::anyRank);
  const Frames f = framesOf(reader, count);
  std::vector<std::vector<float>> result;
  if (f.empty) {
    result.assign(static_cast<std::size_t>(f.count), {});
    return result;
  }
  result.reserve(static_cast<std::size_t>(f.count));
  forEachRow(reader, f.count,
             [&](std::span<const float> row) { result.emplace_back(row.begin(), row.end()); });
  return result;
}

}  // namespace sonarelle::LogitsArgmax
