/*
 * Lays out, allocates, copies, views and converts model arrays whose rows may be padded.
 * calculateOptimalStrides sets the layout that createAlignedArray reserves memory for and that
 * views use by default. Memory sizes and bounds checks come from stride 0 times dimension 0, so
 * the first stride has to cover everything nested inside it. Code that walks elements must go
 * through the strides, since padding makes the stored span larger than the element count.
 */
#include "Shared/ANEMemoryUtils.h"

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "Numerics/Float16.h"

namespace sonarelle::ANEMemoryUtils {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

const char* describe(ANEMemoryError::Kind kind) {
  switch (kind) {
    case ANEMemoryError::Kind::allocationFailed:
      return "Failed to allocate ANE-aligned memory.";
    case ANEMemoryError::Kind::invalidShape:
      return "Invalid shape for ANE-aligned array.";
    case ANEMemoryError::Kind::unsupportedDataType:
      return "Unsupported MLMultiArray data type for ANE memory operation.";
    case ANEMemoryError::Kind::invalidArrayBounds:
      return "Array bounds exceeded for zero-copy view.";
  }
  return "";
}

// The element count an array spans, stride 0 × dimension 0; 0 for an empty shape.
long long extentInElements(const std::vector<int>& shape, const std::vector<int>& strides) {
  if (shape.empty()) return 0;
  // Widened before multiplying, so a large array does not overflow int. With a tile of 16, shape
  // {2, 3, 20} has strides {96, 32, 1} and spans 192 elements, although it holds only 120.
  return static_cast<long long>(strides[0]) * shape[0];
}

std::byte* bytesOf(MLMultiArray& array) { return static_cast<std::byte*>(array.dataPointer()); }
const std::byte* bytesOf(const MLMultiArray& array) {
  return static_cast<const std::byte*>(array.dataPointer());
}

}  // namespace

ANEMemoryError::ANEMemoryError(Kind kind)
    : platform::Error("Sonarelle.ANEMemoryUtils.ANEMemoryError", static_cast<long>(kind),
                      describe(kind)),
      kind_(kind) {}

std::shared_ptr<const platform::Error> ANEMemoryError::clone() const {
  return std::make_shared<ANEMemoryError>(*this);
}

std::vector<int> calculateOptimalStrides(const std::vector<int>& shape) {
  if (shape.empty()) return {};
  std::vector<int> strides(shape.size());
  const std::size_t last = shape.size() - 1;
  strides[last] = 1;
  // A single dimension has no following row to align, so it stays unpadded.
  if (last == 0) return strides;
  const int row = shape[last];
  // Rounds the row up to a whole number of tiles: with a tile of 16, 20 becomes (20 / 16 + 1) * 16
  // = 32, while 32 stays 32.
  strides[last - 1] = row % aneTileSize == 0 ? row : (row / aneTileSize + 1) * aneTileSize;
  // The test also decrements, so the first k handled is last - 2; with two dimensions the body
  // never runs. Each stride builds on the padded one after it, which carries the row padding
  // outwards.
  for (std::size_t k = last - 1; k-- > 0;) strides[k] = strides[k + 1] * shape[k + 1];
  return strides;
}

int getElementSize(MLMultiArrayDataType dataType) {
  switch (dataType) {
    case MLMultiArrayDataType::float16:
      return 2;
    case MLMultiArrayDataType::float64:
      return 8;
    // Every other type is taken to be 4 bytes wide. A type of another width needs its own case,
    // because allocation, copies and view bounds all rely on this number.
    default:
      return 4;
  }
}

std::shared_ptr<MLMultiArray> createAlignedArray(const std::vector<int>& shape,
                                                 MLMultiArrayDataType dataType, bool zeroClear) {
  std::vector<int> strides = calculateOptimalStrides(shape);
  const long long count = extentInElements(shape, strides);
  // An array counts its elements in an int, so a larger one can never be made: refuse it before
  // reserving (and clearing) memory for it.
  if (count > std::numeric_limits<int>::max()) {
    throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
  }
  // The count is at most the int maximum here, so multiplying by up to 8 bytes fits in a long
  // long. With an alignment of 64, 20 elements of 4 bytes want 80 bytes and get (80 + 63) / 64 *
  // 64 = 128.
  const long long wanted = count * getElementSize(dataType);
  // A count of 0 (or a shape the platform will refuse) still gets one aligned block.
  const long long bytes =
      wanted <= 0 ? aneAlignment : (wanted + aneAlignment - 1) / aneAlignment * aneAlignment;

  void* memory = nullptr;
  if (posix_memalign(&memory, aneAlignment, static_cast<std::size_t>(bytes)) != 0 ||
      memory == nullptr) {
    throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
  }
  // Clears the whole block, including row padding and the rounded-up tail. Without zeroClear the
  // contents are indeterminate until the caller writes them.
  if (zeroClear) std::memset(memory, 0, static_cast<std::size_t>(bytes));
  try {
    // From here the array owns the memory and releases it with free, the match for posix_memalign.
    // The strides are moved away and must not be read afterwards.
    return MLMultiArray::make(memory, shape, dataType, std::move(strides),
                              [](void* data) { std::free(data); });
  } catch (...) {
    // The platform refused the array, so the memory is still ours.
    std::free(memory);
    throw;
  }
}

void strideAwareCopy(const MLMultiArray& from, MLMultiArray& to) {
  const std::vector<int>& shape = from.shape();
  if (shape.empty()) return;
  assert(shape == to.shape() && from.dataType() == to.dataType() && "same shape and type");
  assert(from.strides().back() == 1 && to.strides().back() == 1 && "rows are contiguous");

  const std::size_t size = static_cast<std::size_t>(getElementSize(from.dataType()));
  // Equal strides mean equal layouts, so one block move does it, padding included. memmove also
  // allows the two arrays to overlap within that block.
  if (from.strides() == to.strides()) {
    const auto elements = static_cast<std::size_t>(extentInElements(shape, from.strides()));
    std::memmove(bytesOf(to), bytesOf(from), elements * size);
    return;
  }
  const std::size_t rank = shape.size();
  if (rank == 1) {
    std::memmove(bytesOf(to), bytesOf(from), static_cast<std::size_t>(shape[0]) * size);
    return;
  }
  // The loop below copies a row before it tests any index, so an outer dimension of 0 has to leave
  // here or a row that does not exist would be copied.
  for (std::size_t k = 0; k + 1 < rank; ++k) {
    if (shape[k] == 0) return;
  }

  // Only the real row length is moved, so padding in the destination keeps its old contents on
  // this path.
  const std::size_t rowBytes = static_cast<std::size_t>(shape[rank - 1]) * size;
  std::vector<int> index(rank - 1, 0);
  while (true) {
    std::ptrdiff_t fromOffset = 0;
    std::ptrdiff_t toOffset = 0;
    // Turns the outer index into an element offset for each array by its own strides; the offsets
    // become bytes only in the move. For shape {2, 3, 4} the index runs (0,0), (0,1), (0,2), (1,0)
    // and so on, six rows of 4 elements.
    for (std::size_t k = 0; k + 1 < rank; ++k) {
      fromOffset += static_cast<std::ptrdiff_t>(index[k]) * from.strides()[k];
      toOffset += static_cast<std::ptrdiff_t>(index[k]) * to.strides()[k];
    }
    std::memmove(bytesOf(to) + toOffset * static_cast<std::ptrdiff_t>(size),
                 bytesOf(from) + fromOffset * static_cast<std::ptrdiff_t>(size), rowBytes);
    // Advance the outer index, the last outer dimension fastest.
    std::size_t k = rank - 1;
    while (k-- > 0) {
      if (++index[k] < shape[k]) break;
      index[k] = 0;
    }
    // When every outer index has wrapped to 0, the last k-- takes k below 0 to the largest size_t,
    // which equals the cast -1 and means all rows are done. After a break k is a real dimension.
    if (k == static_cast<std::size_t>(-1)) return;
  }
}

std::shared_ptr<MLMultiArray> createZeroCopyView(const std::shared_ptr<MLMultiArray>& source,
                                                 int offset, const std::vector<int>& shape,
                                                 const std::optional<std::vector<int>>& strides) {
  assert(offset >= 0 && "views start inside their source");
  // Strides given by the caller are used unchanged, without tile padding.
  std::vector<int> viewStrides = strides ? *strides : calculateOptimalStrides(shape);
  const long long size = getElementSize(source->dataType());
  const long long needed = shape.empty() || viewStrides.empty() ? 0 : extentInElements(shape, viewStrides);
  const long long available = extentInElements(source->shape(), source->strides());
  // Offset and extent count elements of the source's type. A source spanning 64 elements with
  // offset 40 and 32 needed fails, as 72 exceeds 64.
  if (available * size < offset * size + needed * size) {
    throw ANEMemoryError(ANEMemoryError::Kind::invalidShape);
  }
  // The view starts on an aligned address only when the offset in bytes is a multiple of the
  // alignment: with aligned 4-byte elements and an alignment of 64, every 16th element.
  std::byte* start = bytesOf(*source) + offset * size;
  // Holding the source keeps its memory valid for as long as the view is alive.
  return MLMultiArray::make(start, shape, source->dataType(), std::move(viewStrides),
                            [source](void*) {});
}

std::shared_ptr<MLMultiArray> convertToFloat16(const MLMultiArray& source) {
  if (source.dataType() != MLMultiArrayDataType::float32) {
    throw ANEMemoryError(ANEMemoryError::Kind::unsupportedDataType);
  }
  // Clearing is skipped because the loop writes each counted element. Row padding is never
  // written, so the result should be read through its strides.
  auto result = createAlignedArray(source.shape(), MLMultiArrayDataType::float16, false);
  // Element by element with each array's strides, so padded rows convert correctly.
  const auto* from = static_cast<const float*>(source.dataPointer());
  auto* to = static_cast<std::uint16_t*>(result->dataPointer());
  // The index counts logical elements, and each array maps it to its own position. For shape {2,
  // 20} and a tile of 16, element 20 starts the second row and lands at position 32 of the result.
  for (int i = 0; i < source.count(); ++i) {
    to[result->elementOffset(i)] = platform::float32ToFloat16(from[source.elementOffset(i)]);
  }
  return result;
}

}  // namespace sonarelle::ANEMemoryUtils
