// LFM3AudioArrays builds the arrays the recogniser's Core ML models are driven with: filled
// Float16 and Int32 arrays, one zero-filled input per multi-array input of a model, one output
// backing per output (so predictions write into arrays the caller already holds), and the
// lookup that turns a missing tensor into the recogniser's error. Float16 values are raw IEEE
// binary16 bits. Stateless; every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class MLMultiArray;
struct MLModelDescription;
}  // namespace platform

namespace sonarelle::LFM3AudioArrays {

using Arrays = std::map<std::string, std::shared_ptr<platform::MLMultiArray>>;

// float16 is a new dense Float16 array of `shape` with `fill` (half bits) in every element.
// Allocation errors of the runtime (an empty shape, a negative size) pass through unchanged.
std::shared_ptr<platform::MLMultiArray> float16(const std::vector<int>& shape, std::uint16_t fill);
// int32 is the same with Int32 elements.
std::shared_ptr<platform::MLMultiArray> int32(const std::vector<int>& shape, std::int32_t fill);

// zeroInputs has one zero-filled array per input with a multi-array constraint, of the
// constraint's shape: Int32 where the model declares Int32, Float16 for every other type.
// Inputs without one (states) are left out. Allocation errors pass through.
Arrays zeroInputs(const platform::MLModelDescription& description);

// outputBackings is the same over the outputs. An output whose constraint has no shape throws
// LFM3AudioError.invalidModel "output <name> has no static shape".
Arrays outputBackings(const platform::MLModelDescription& description);

// require is the array under `name`, else LFM3AudioError.invalidModel "missing tensor <name>".
std::shared_ptr<platform::MLMultiArray> require(const Arrays& arrays, const std::string& name);

}  // namespace sonarelle::LFM3AudioArrays
