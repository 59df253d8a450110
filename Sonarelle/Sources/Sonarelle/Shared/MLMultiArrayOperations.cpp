/*
 * Fills, copies and builds model arrays, writing raw memory where the layout allows it. resetData
 * and copyData first try a bulk write inside withUnsafeMutableBytes; the lambda's result says
 * whether it was done, and if not they go element by element through the array's subscript. The
 * builders write straight through the data pointer of an array they have just made.
 */
#include "Shared/MLMultiArrayOperations.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "Shared/ANEMemoryUtils.h"

namespace sonarelle {
namespace {

using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

// Padding between elements makes the buffer longer than its elements need: a float32 array of
// shape {2, 3} is dense at 6 * 4 = 24 bytes and not at 32.
bool isDenselyPacked(std::size_t byteLength, const MLMultiArray& array) {
  return byteLength == static_cast<std::size_t>(array.count()) *
                           static_cast<std::size_t>(ANEMemoryUtils::getElementSize(array.dataType()));
}

// The number's integer value: truncated toward zero and clamped, as element writes do.
std::int32_t integerValue(double value) {
  // NaN must be caught first: clamp would let it through, and converting it to an integer is
  // undefined.
  if (std::isnan(value)) return 0;
  // Both limits are exact as doubles, so the cast stays in range: 3e9 becomes 2147483647 and -2.7
  // becomes -2.
  const double clamped = std::clamp(value, double(std::numeric_limits<std::int32_t>::min()),
                                    double(std::numeric_limits<std::int32_t>::max()));
  return static_cast<std::int32_t>(clamped);
}

// T must match the array's element type, since the bytes are reinterpreted without a check.
template <typename T>
void fill(std::span<std::byte> bytes, T value) {
  T* elements = reinterpret_cast<T*>(bytes.data());
  std::fill(elements, elements + bytes.size() / sizeof(T), value);
}

}  // namespace

void resetData(MLMultiArray& array, double value) {
  const bool filled =
      array.withUnsafeMutableBytes([&](std::span<std::byte> bytes, const std::vector<int>&) {
        if (!isDenselyPacked(bytes.size(), array)) return false;
        // Zero is all zero bits whatever the element type, so this also serves types the switch
        // does not list. Negative zero compares equal to 0 and is stored as plain zero.
        if (value == 0) {
          if (!bytes.empty()) std::memset(bytes.data(), 0, bytes.size());
          return true;
        }
        switch (array.dataType()) {
          case MLMultiArrayDataType::int32:
            fill<std::int32_t>(bytes, integerValue(value));
            return true;
          case MLMultiArrayDataType::float64:
            fill<double>(bytes, value);
            return true;
          case MLMultiArrayDataType::float32:
            fill<float>(bytes, static_cast<float>(value));
            return true;
          default:
            // Other types go to the element loop below, which leaves the conversion to the array.
            return false;
        }
      });
  if (filled) return;
  for (int i = 0; i < array.count(); ++i) array[i] = value;
}

void copyData(MLMultiArray& destination, const MLMultiArray& source) {
  // Strides are compared as well as shapes, because equal shapes with different strides keep the
  // same element at different offsets.
  const bool sameLayout = source.dataType() == destination.dataType() &&
                          source.shape() == destination.shape() &&
                          source.strides() == destination.strides();
  const bool copied = sameLayout && destination.withUnsafeMutableBytes(
                                        [&](std::span<std::byte> bytes, const std::vector<int>&) {
                                          if (!isDenselyPacked(bytes.size(), destination)) {
                                            return false;
                                          }
                                          if (!bytes.empty()) {
                                            std::memcpy(bytes.data(), source.dataPointer(),
                                                        source.byteCount());
                                          }
                                          return true;
                                        });
  if (copied) return;
  assert(source.count() >= destination.count() && "the source has enough elements");
  // All values are read before the first is written, so a source sharing the destination's memory
  // is not overwritten midway. Elements pair up by linear index, not by shape, and surplus source
  // elements are ignored. Doubles hold int32 and float32 values exactly.
  std::vector<double> values(static_cast<std::size_t>(destination.count()));
  for (int i = 0; i < destination.count(); ++i) values[static_cast<std::size_t>(i)] = source[i];
  for (int i = 0; i < destination.count(); ++i) destination[i] = values[static_cast<std::size_t>(i)];
}

void prefetchToNeuralEngine(const MLMultiArray& array) {
  // An empty array has no first element, and the last index would be -1.
  if (array.count() == 0) return;
  // volatile keeps the two reads from being optimised away.
  volatile double first = array[0];
  volatile double last = array[array.count() - 1];
  (void)first;
  (void)last;
}

std::shared_ptr<platform::MLMultiArray> int32Scalar(std::int32_t value) {
  auto array = platform::MLMultiArray::make({1}, platform::MLMultiArrayDataType::int32);
  // The cast relies on the int32 type requested above.
  static_cast<std::int32_t*>(array->dataPointer())[0] = value;
  return array;
}

std::shared_ptr<platform::MLMultiArray> scaledWaveform(const std::vector<float>& samples, float scale) {
  auto array = platform::MLMultiArray::make({1, static_cast<int>(samples.size())},
                                            platform::MLMultiArrayDataType::float32);
  float* out = static_cast<float*>(array->dataPointer());
  // The leading dimension is 1, so sample i is simply element i of the buffer.
  for (std::size_t i = 0; i < samples.size(); ++i) out[i] = samples[i] * scale;
  return array;
}

std::string bracketedShape(const std::vector<int>& shape) {
  std::string text = "[";
  // The separator precedes each size but the first: {1, 80} gives "[1, 80]" and an empty shape
  // gives "[]".
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

}  // namespace sonarelle
