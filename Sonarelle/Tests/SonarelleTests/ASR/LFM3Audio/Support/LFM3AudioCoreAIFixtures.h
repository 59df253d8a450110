// The scripted Core AI bundle of the LFM3-Audio backbone tests. "main" takes Float16
// "inputs_embeds" [1, −1, 2048] and Int32 "position_ids" [1, −1] and returns Float16 "logits"
// [1, −1, vocab]; "hidden" returns Float16 "hidden" [1, −1, 2048]; "prefill" returns nothing; the
// states are Float16 "keyCache" and "valueCache" [1, 8, −1, 64] and "convStates" [1, 2048, 4].
//
// Every run first checks that "keyCache" marks exactly the positions fed before it (element
// [0, 0, p, 0] is 1 for p below positions − rows, else 0; otherwise the run fails with
// "keyCache out of step"), then marks its own. "main" writes logits that are `fill` everywhere
// but 1 at script[positions − 1] (the last entry once the script runs out); "hidden" writes
// (positions, element 0 of the first fed row) at the front of the last row's vector.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <memory>
#include <vector>

#include "ModelRuntimeTestSupport/ScriptedCoreAIBundle.h"

namespace sonarelle::testing {

// Each breaks one term of the bundle contract, or changes one descriptor.
enum class CoreAIBundleVariant {
  standard,
  noPrefill,           // the bundle lists only "main" and "hidden"
  noMain,              // no "main" function at all
  oneInput,            // "main" has only "inputs_embeds"
  firstInputRenamed,   // "main"'s first input is "embeds"
  positionsNotArray,   // the second input has no NDArray descriptor
  noLogits,            // "main" has no output "logits"
  logitsNotArray,      // "logits" has no NDArray descriptor
  noHidden,            // no "hidden" function
  hiddenNotArray,      // "hidden"'s output has no NDArray descriptor
  extraState,          // "main" has a fourth state "ssmStates"
  convStatesNotArray,  // "convStates" has no NDArray descriptor
  narrowEmbeddings,    // "inputs_embeds" [1, −1, 1024]
  shapelessEmbeddings, // "inputs_embeds" without dimensions
  shapelessLogits,     // "logits" without dimensions
  dropsOutputs,        // runs take their output view away: no output array
};

struct CoreAIBundleOptions {
  CoreAIBundleVariant variant = CoreAIBundleVariant::standard;
  int vocab = 64;
  std::vector<std::int32_t> script = {7};
  float fill = 0.0f;  // every logit but the peak
  // Called at the start of every run, before the run's own checks.
  std::function<void(const std::string& function, const platform::testing::ScriptedCoreAIBundle::Run&)> observe = nullptr;
};

std::shared_ptr<platform::testing::ScriptedCoreAIBundle> lfm3CoreAIBundle(const CoreAIBundleOptions& options = {});

// The bundle's three files ("main.mlirb", "main.hash", "metadata.json") in `bundle`.
void writeCoreAIBundleFiles(const std::filesystem::path& bundle);

// Element [0, 0, p, 0] of a keyCache of 4,096 positions: 1 where position p was fed.
inline std::size_t keyCacheMark(std::int64_t position) { return static_cast<std::size_t>(position) * 64; }

}  // namespace sonarelle::testing
