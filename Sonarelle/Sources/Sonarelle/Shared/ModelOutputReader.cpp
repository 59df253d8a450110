/*
 * Checks a model array once, then serves reads of it as Float32 values taken through its strides.
 * The constructor records the first fault it finds, and refusal puts that fault into words. The
 * read methods get a start offset from offsetOf, which throws for a refused reader or a bad index,
 * and widen converts from there without any checks of its own. Dense Float32 data is handed out in
 * place by line and all, so those results point into the array's memory; otherwise they point into
 * the caller's scratch vector and last until it changes.
 */
#include "Shared/ModelOutputReader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "Numerics/Float16.h"
#include "Shared/MLMultiArrayOperations.h"

namespace sonarelle {

namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// A type outside these four gives 0, which no accepted set contains, so the constructor refuses it
// as Fault::dataType.
unsigned typeBit(MLMultiArrayDataType type) {
  switch (type) {
    case MLMultiArrayDataType::float16: return ModelOutputReader::float16;
    case MLMultiArrayDataType::float32: return ModelOutputReader::float32;
    case MLMultiArrayDataType::float64: return ModelOutputReader::float64;
    case MLMultiArrayDataType::int32: return ModelOutputReader::int32;
  }
  return 0;
}

// The last element's offset must stay below the storage; computed without overflow, since
// shape and strides are the model's to choose.
bool staysInStorage(const MLMultiArray& array) {
  const std::size_t element = platform::elementSize(array.dataType());
  const std::uint64_t storage = element == 0 ? 0 : array.byteCount() / element;
  std::uint64_t last = 0;
  for (std::size_t k = 0; k < array.shape().size(); ++k) {
    std::uint64_t reach = 0;
    // Shape [2, 3] with strides [4, 1] gives 1 × 4 + 2 × 1 = 6, so the storage must hold at least
    // 7 elements. A negative stride on an axis longer than 1 turns into a huge unsigned number and
    // is refused; on an axis of size 1 the stride has no effect.
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(array.shape()[k] - 1),
                               static_cast<std::uint64_t>(array.strides()[k]), &reach) ||
        __builtin_add_overflow(last, reach, &last)) {
      return false;
    }
  }
  return last < storage;
}

std::string typeNames(unsigned types) {
  std::string names;
  const auto add = [&](unsigned bit, MLMultiArrayDataType type) {
    if ((types & bit) == 0) return;
    if (!names.empty()) names += " or ";
    names += platform::description(type);
  };
  add(ModelOutputReader::float16, MLMultiArrayDataType::float16);
  add(ModelOutputReader::float32, MLMultiArrayDataType::float32);
  add(ModelOutputReader::float64, MLMultiArrayDataType::float64);
  add(ModelOutputReader::int32, MLMultiArrayDataType::int32);
  return names;
}

[[noreturn]] void outOfRange(const char* what) {
  throw std::out_of_range(std::string("model output read ") + what);
}

}  // namespace

ModelOutputReader::ModelOutputReader(const MLMultiArray& array, std::size_t minRank,
                                     std::size_t maxRank, unsigned types)
    : array_(array), minRank_(minRank), maxRank_(maxRank), types_(types) {
  const std::size_t rank = array.shape().size();
  // The order of the tests matters: staysInStorage subtracts 1 from each size, so sizes of 0 must
  // be ruled out before it runs. Rank 0 is refused even when minRank is 0, because all needs a
  // last axis to walk.
  if (rank < minRank || rank > maxRank || rank == 0) {
    fault_ = Fault::rank;
  } else if (array.count() == 0) {
    fault_ = Fault::emptyDimension;
  } else if ((typeBit(array.dataType()) & types) == 0) {
    fault_ = Fault::dataType;
  } else if (array.dataPointer() == nullptr || !staysInStorage(array)) {
    fault_ = Fault::pastStorage;
  }
}

std::string ModelOutputReader::refusal(const std::string& name) const {
  const std::string head = name + " " + bracketedShape(shape());
  switch (fault_) {
    case Fault::none:
      return head + " is readable";
    case Fault::rank: {
      std::string expected = std::to_string(minRank_);
      // Ranks 2 to anyRank print as "2 or more", 2 to 3 as "2 or 3", and 2 to 4 as "2 to 4".
      if (maxRank_ == anyRank) {
        expected += " or more";
      } else if (maxRank_ != minRank_) {
        expected += maxRank_ == minRank_ + 1 ? " or " + std::to_string(maxRank_)
                                             : " to " + std::to_string(maxRank_);
      }
      return head + " has rank " + std::to_string(shape().size()) + ", expected " + expected;
    }
    case Fault::emptyDimension:
      return head + " has a dimension of size 0";
    case Fault::dataType:
      return head + " holds " + platform::description(array_.dataType()) + ", expected " +
             typeNames(types_);
    case Fault::pastStorage:
      return head + " with strides " + bracketedShape(array_.strides()) +
             " reaches past its storage";
  }
  return head;
}

// Sums index × stride over the axes, in elements rather than bytes: index [1, 2] with strides [4,
// 1] gives 6. The entry at freeAxis is neither checked nor used and counts as 0; passing the rank
// as freeAxis leaves no axis free, so the whole index is checked.
std::ptrdiff_t ModelOutputReader::offsetOf(std::span<const int> index, std::size_t freeAxis) const {
  if (!readable()) outOfRange("from an array that failed its check");
  const std::vector<int>& sizes = shape();
  if (index.size() != sizes.size()) outOfRange("with an index of the wrong rank");
  std::ptrdiff_t offset = 0;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    const int i = k == freeAxis ? 0 : index[k];
    if (i < 0 || i >= sizes[k]) outOfRange("with an index outside the shape");
    offset += static_cast<std::ptrdiff_t>(i) * array_.strides()[k];
  }
  return offset;
}

// Converts count elements, starting at offset and step elements apart. Nothing is checked here, so
// callers must have validated the whole run first and out must have room for count floats.
void ModelOutputReader::widen(std::ptrdiff_t offset, std::ptrdiff_t step, std::size_t count,
                              float* out) const {
  const void* data = array_.dataPointer();
  switch (array_.dataType()) {
    case MLMultiArrayDataType::float32: {
      const float* in = static_cast<const float*>(data) + offset;
      if (step == 1) {
        std::memcpy(out, in, count * sizeof(float));
      } else {
        for (std::size_t i = 0; i < count; ++i) out[i] = in[static_cast<std::ptrdiff_t>(i) * step];
      }
      return;
    }
    case MLMultiArrayDataType::float16: {
      const auto* in = static_cast<const std::uint16_t*>(data) + offset;
      if (step == 1) {
        platform::vImageConvert_Planar16FtoPlanarF(in, out, count);
      } else {
        // Gathered a block at a time so the widening stays in bulk.
        constexpr std::size_t kBlock = 256;
        std::uint16_t halves[kBlock];
        for (std::size_t done = 0; done < count; done += kBlock) {
          // The last block may be short: 600 values go as 256, 256 and 88.
          const std::size_t n = std::min(kBlock, count - done);
          for (std::size_t i = 0; i < n; ++i) {
            halves[i] = in[static_cast<std::ptrdiff_t>(done + i) * step];
          }
          platform::vImageConvert_Planar16FtoPlanarF(halves, out + done, n);
        }
      }
      return;
    }
    case MLMultiArrayDataType::float64: {
      const double* in = static_cast<const double*>(data) + offset;
      for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<float>(in[static_cast<std::ptrdiff_t>(i) * step]);
      }
      return;
    }
    case MLMultiArrayDataType::int32: {
      const auto* in = static_cast<const std::int32_t*>(data) + offset;
      for (std::size_t i = 0; i < count; ++i) {
        // Float32 holds integers exactly only up to 2^24 in magnitude, so 16777217 comes out as
        // 16777216.
        out[i] = static_cast<float>(in[static_cast<std::ptrdiff_t>(i) * step]);
      }
      return;
    }
  }
}

std::span<const float> ModelOutputReader::line(std::span<const int> start, std::size_t axis,
                                               std::vector<float>& scratch) const {
  if (axis >= shape().size()) outOfRange("along an axis the array lacks");
  const std::ptrdiff_t offset = offsetOf(start, axis);
  const std::size_t count = static_cast<std::size_t>(size(axis));
  const std::ptrdiff_t step = array_.strides()[axis];
  // A single value is contiguous whatever its stride, so it needs no copy either. In both in-place
  // cases scratch is left untouched.
  if (array_.dataType() == MLMultiArrayDataType::float32 && (step == 1 || count == 1)) {
    return {static_cast<const float*>(array_.dataPointer()) + offset, count};
  }
  scratch.resize(count);
  widen(offset, step, count, scratch.data());
  return {scratch.data(), count};
}

void ModelOutputReader::copyLine(std::span<const int> start, std::size_t axis, int count,
                                 float* destination) const {
  if (axis >= shape().size()) outOfRange("along an axis the array lacks");
  // This returns before offsetOf runs, so an empty request does not throw for a refused reader or
  // a bad start index.
  if (count <= 0) return;
  const std::ptrdiff_t offset = offsetOf(start, shape().size());
  // Subtracting keeps the test from overflowing, which start[axis] + count could do. With size 10,
  // start 8 and count 3, 8 > 7 throws; start 7 fits exactly.
  if (start[axis] > size(axis) - count) outOfRange("past the end of an axis");
  widen(offset, array_.strides()[axis], static_cast<std::size_t>(count), destination);
}

float ModelOutputReader::value(std::span<const int> index) const {
  float out = 0;
  widen(offsetOf(index, shape().size()), 1, 1, &out);
  return out;
}

const float* ModelOutputReader::all(std::vector<float>& scratch) const {
  if (!readable()) outOfRange("from an array that failed its check");
  const std::vector<int>& sizes = shape();
  const std::vector<int>& strides = array_.strides();
  bool dense = array_.dataType() == MLMultiArrayDataType::float32;
  std::ptrdiff_t expected = 1;
  for (std::size_t k = sizes.size(); dense && k-- > 0;) {
    // Walking from the last axis, each stride must equal the product of the sizes after it. Axes
    // of size 1 are skipped since their stride is never stepped: shape [2, 1, 3] with strides [3,
    // 99, 1] is still dense.
    if (sizes[k] > 1 && strides[k] != expected) dense = false;
    expected *= sizes[k];
  }
  if (dense) return static_cast<const float*>(array_.dataPointer());
  // Row-major over the last axis, one line at a time.
  const std::size_t last = sizes.size() - 1;
  const std::size_t width = static_cast<std::size_t>(sizes[last]);
  scratch.resize(static_cast<std::size_t>(array_.count()));
  std::vector<int> index(sizes.size(), 0);
  for (std::size_t row = 0; row * width < scratch.size(); ++row) {
    widen(offsetOf(index, last), strides[last], width, scratch.data() + row * width);
    // Advances the index like an odometer over every axis but the last, which stays free in
    // offsetOf. For shape [2, 2, 3] the rows start at [0, 0], [0, 1], [1, 0] and [1, 1]; a rank 1
    // array has just one row and skips this loop.
    for (std::size_t k = last; k-- > 0;) {
      if (++index[k] < sizes[k]) break;
      index[k] = 0;
    }
  }
  return scratch.data();
}

}  // namespace sonarelle
