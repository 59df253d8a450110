#include "ASR/Shared/LogitsArgmax.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ModelRuntime/MLMultiArray.h"
#include "Numerics/Float16.h"
#include "Numerics/VDSP.h"

namespace sonarelle::LogitsArgmax {

namespace {

// The geometry of batch 0 with the frame count clamped to what the array holds.
struct Geometry {
  int frames = 0;                   // rows to read
  int width = 0;                    // V
  std::ptrdiff_t rowStride = 0;     // elements between two frame starts
  std::ptrdiff_t columnStride = 1;  // elements between two logits of a frame
};

bool geometry(const platform::MLMultiArray& logits, int requested, Geometry& out) {
  const auto& shape = logits.shape();
  if (shape.size() < 3) return false;
  out.frames = std::clamp(requested, 0, std::max(shape[1], 0));
  out.width = std::max(shape[2], 0);
  out.rowStride = logits.strides()[1];
  out.columnStride = logits.strides()[2];
  return out.frames > 0;
}

// Frame rows of a Float32 run: `base` points at frame 0.
struct FloatRows {
  const float* base;
  std::ptrdiff_t rowStride;
  std::ptrdiff_t columnStride;
  const float* row(int t) const { return base + t * rowStride; }
};

// Other element types: each logit through the number accessor, into dense rows.
std::vector<float> gatheredRows(const platform::MLMultiArray& logits, const Geometry& g) {
  std::vector<float> dense(static_cast<std::size_t>(g.frames) * static_cast<std::size_t>(g.width));
  for (int t = 0; t < g.frames; ++t) {
    for (int v = 0; v < g.width; ++v) {
      dense[static_cast<std::size_t>(t) * g.width + v] =
          static_cast<float>(logits[{0, t, v}]);
    }
  }
  return dense;
}

// Calls row(t, values) for t = 0 … frames − 1 with the frame's logits as Float32: in place for
// Float32; Float16 rows widened one at a time into a buffer that stays in cache (each element is
// widened once and nothing past the last row's last logit is read); other types gathered.
template <class Row>
void forEachFloatRow(const platform::MLMultiArray& logits, const Geometry& g, Row&& row) {
  switch (logits.dataType()) {
    case platform::MLMultiArrayDataType::float32: {
      const FloatRows rows{static_cast<const float*>(logits.dataPointer()), g.rowStride, g.columnStride};
      for (int t = 0; t < g.frames; ++t) row(t, rows.row(t), rows.columnStride);
      return;
    }
    case platform::MLMultiArrayDataType::float16: {
      const auto* halves = static_cast<const std::uint16_t*>(logits.dataPointer());
      const std::size_t span = static_cast<std::size_t>((g.width - 1) * g.columnStride + 1);
      std::unique_ptr<float[]> widened(new float[span]);
      for (int t = 0; t < g.frames; ++t) {
        platform::vImageConvert_Planar16FtoPlanarF(halves + t * g.rowStride, widened.get(), span);
        row(t, widened.get(), g.columnStride);
      }
      return;
    }
    default: {
      const std::vector<float> dense = gatheredRows(logits, g);
      for (int t = 0; t < g.frames; ++t) row(t, dense.data() + static_cast<std::size_t>(t) * g.width, 1);
      return;
    }
  }
}

}  // namespace

std::vector<int> argmaxPerFrame(const platform::MLMultiArray& logits, int frames) {
  std::vector<int> ids;
  Geometry g;
  if (!geometry(logits, frames, g)) return ids;
  ids.reserve(static_cast<std::size_t>(g.frames));
  if (g.width == 0) {
    ids.assign(static_cast<std::size_t>(g.frames), 0);
    return ids;
  }
  forEachFloatRow(logits, g, [&](int, const float* row, std::ptrdiff_t columnStride) {
    const auto best = platform::vDSP_maxvi(row, columnStride, static_cast<std::size_t>(g.width));
    ids.push_back(static_cast<int>(best.index));
  });
  return ids;
}

std::vector<std::vector<float>> leadingRows(const platform::MLMultiArray& logits, int count) {
  std::vector<std::vector<float>> result;
  Geometry g;
  if (!geometry(logits, count, g)) return result;
  result.reserve(static_cast<std::size_t>(g.frames));
  if (g.width == 0) {
    result.assign(static_cast<std::size_t>(g.frames), {});
    return result;
  }
  forEachFloatRow(logits, g, [&](int, const float* row, std::ptrdiff_t columnStride) {
    std::vector<float> copy(static_cast<std::size_t>(g.width));
    if (columnStride == 1) {
      std::copy(row, row + g.width, copy.begin());
    } else {
      for (int v = 0; v < g.width; ++v) copy[v] = row[v * columnStride];
    }
    result.push_back(std::move(copy));
  });
  return result;
}

}  // namespace sonarelle::LogitsArgmax
