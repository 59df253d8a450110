/*
 * Builds a Core AI bundle out of plain functions instead of a model. One helper describes the
 * inputs and states, each function adds its own output, and a variant changes single terms of
 * that. In a run the optional observer is called first; the handler then checks and updates the
 * marks in keyCache and writes its output. keyCache is the only state the handlers touch, and it
 * ties successive runs together: the functions may follow one another in any order as long as the
 * positions go on without a gap.
 */
#include "LFM3AudioCoreAIFixtures.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "LFM3AudioFixtures.h"
#include "ModelRuntime/MLModelError.h"
#include "Numerics/Float16.h"

namespace sonarelle::testing {

using platform::FunctionDescriptor;
using platform::NDArray;
using platform::NDArrayDescriptor;
using platform::NDArrayScalarType;
using platform::ValueDescriptor;
using Bundle = platform::testing::ScriptedCoreAIBundle;
using Variant = CoreAIBundleVariant;

namespace {

constexpr std::uint16_t kOne = 0x3C00;  // 1.0 in Float16

ValueDescriptor array(NDArrayScalarType type, std::vector<std::int64_t> shape) {
  return {NDArrayDescriptor(type, std::move(shape))};
}

ValueDescriptor f16(std::vector<std::int64_t> shape) { return array(NDArrayScalarType::float16, std::move(shape)); }

ValueDescriptor notArray() { return {}; }

// The inputs and states every function shares.
FunctionDescriptor base(Variant variant) {
  // All three functions start from this descriptor, so a variant handled here changes prefill,
  // main and hidden alike.
  FunctionDescriptor descriptor;
  if (variant == Variant::narrowEmbeddings) {
    descriptor.addInput("inputs_embeds", f16({1, -1, 1024}));
  } else if (variant == Variant::shapelessEmbeddings) {
    descriptor.addInput("inputs_embeds", f16({}));
  } else {
    descriptor.addInput(variant == Variant::firstInputRenamed ? "embeds" : "inputs_embeds", f16({1, -1, 2048}));
  }
  if (variant != Variant::oneInput) {
    descriptor.addInput("position_ids",
                        variant == Variant::positionsNotArray ? notArray() : array(NDArrayScalarType::int32, {1, -1}));
  }
  descriptor.addState("keyCache", f16({1, 8, -1, 64}));
  descriptor.addState("valueCache", f16({1, 8, -1, 64}));
  descriptor.addState("convStates", variant == Variant::convStatesNotArray ? notArray() : f16({1, 2048, 4}));
  // Added last, so the three regular states keep their places.
  if (variant == Variant::extraState) descriptor.addState("ssmStates", f16({1, 4}));
  return descriptor;
}

const NDArray& input(const Bundle::Run& run, const std::string& name) {
  const auto found = run.inputs.find(name);
  // A missing input ends the run with its name in the message instead of dereferencing the end
  // iterator.
  if (found == run.inputs.end()) throw std::runtime_error("no input " + name);
  return *found->second;
}

// Checks the marks of the positions fed before this run and marks the run's own; returns
// (positions, rows).
std::pair<std::int64_t, std::int64_t> markPositions(Bundle::Run& run) {
  // position_ids covers all positions so far, this run's included, while inputs_embeds holds only
  // the new rows. With 5 positions fed and 3 new rows it has 8 entries, and 8 − 3 = 5 marks must
  // already be there.
  const std::int64_t positions = input(run, "position_ids").shape().back();
  const std::int64_t rows = input(run, "inputs_embeds").shape()[1];
  NDArray& keys = *run.states.at("keyCache");
  const auto values = keys.float16Values();
  const std::int64_t capacity = keys.shape()[2];
  // Goes through the whole capacity, so a mark left over beyond the fed positions is caught as
  // well as a missing one.
  for (std::int64_t p = 0; p < capacity; ++p) {
    const bool marked = values[keyCacheMark(p)] == kOne;
    if (marked != (p < positions - rows)) {
      throw platform::MLModelError(platform::MLModelError::Kind::generic, "keyCache out of step");
    }
  }
  // Written only after the check has passed; in the example positions 5 to 7 are marked for the
  // next run.
  for (std::int64_t p = positions - rows; p < positions; ++p) values[keyCacheMark(p)] = kOne;
  return {positions, rows};
}

}  // namespace

std::shared_ptr<Bundle> lfm3CoreAIBundle(const CoreAIBundleOptions& options) {
  const Variant variant = options.variant;
  const bool drops = variant == Variant::dropsOutputs;

  FunctionDescriptor prefill = base(variant);
  FunctionDescriptor main = base(variant);
  if (variant == Variant::logitsNotArray) {
    main.addOutput("logits", notArray());
  } else if (variant == Variant::shapelessLogits) {
    main.addOutput("logits", f16({}));
  } else if (variant != Variant::noLogits) {
    main.addOutput("logits", f16({1, -1, options.vocab}));
  }
  FunctionDescriptor hidden = base(variant);
  hidden.addOutput("hidden", variant == Variant::hiddenNotArray ? notArray() : f16({1, -1, 2048}));

  // The handlers outlive this call, and options may be a temporary from the default argument, so
  // they capture copies rather than references into it.
  const std::vector<std::int32_t> script = options.script;
  const float fill = options.fill;
  const auto observe = options.observe;
  // Puts the observer in front of a handler and passes the function's name along, so one observer
  // can tell the three apart. It sees keyCache before the run's own marks are made.
  const auto observed = [observe](const std::string& name, Bundle::Handler handler) -> Bundle::Handler {
    return [observe, name, handler](Bundle::Run& run) {
      if (observe) observe(name, run);
      handler(run);
    };
  };
  std::vector<Bundle::Function> functions;
  if (variant != Variant::noPrefill) {
    functions.push_back({"prefill", prefill, observed("prefill", [](Bundle::Run& run) { markPositions(run); })});
  }
  if (variant != Variant::noMain) {
    functions.push_back({"main", main, observed("main", [script, fill, drops](Bundle::Run& run) {
                           const auto [positions, rows] = markPositions(run);
                           NDArray& logits = *run.outputs.at("logits");
                           const auto values = logits.float16Values();
                           const std::size_t width = static_cast<std::size_t>(logits.shape().back());
                           // Start of the last row in the flat array: with 3 rows and a vocabulary
                           // of 64 it is 128, and script entry 7 puts the peak at 135.
                           const std::size_t last = static_cast<std::size_t>(rows - 1) * width;
                           std::fill(values.begin(), values.end(), platform::float32ToFloat16(fill));
                           // With the script {5, 9}, position 1 picks 5 and position 4 picks 9.
                           // The script must not be empty, and its entries must lie below the
                           // vocabulary size.
                           const std::size_t at = std::min(static_cast<std::size_t>(positions - 1), script.size() - 1);
                           values[last + static_cast<std::size_t>(script[at])] = kOne;
                           // The output is taken away only at the end, so the positions are marked
                           // as in a normal run.
                           if (drops) run.outputs.erase("logits");
                         })});
  }
  if (variant != Variant::noHidden) {
    functions.push_back({"hidden", hidden, observed("hidden", [drops](Bundle::Run& run) {
                           const auto [positions, rows] = markPositions(run);
                           NDArray& out = *run.outputs.at("hidden");
                           const auto values = out.float16Values();
                           const std::size_t width = static_cast<std::size_t>(out.shape().back());
                           const std::size_t last = static_cast<std::size_t>(rows - 1) * width;
                           // Float16 holds whole numbers exactly up to 2048; larger counts may be
                           // rounded.
                           values[last] = platform::float32ToFloat16(static_cast<float>(positions));
                           values[last + 1] = input(run, "inputs_embeds").float16Values()[0];
                           if (drops) run.outputs.erase("hidden");
                         })});
  }
  return std::make_shared<Bundle>(std::move(functions));
}

// The contents are fixed texts that describe no function; what a run does comes from the handlers
// above. writeTextFile creates the bundle directory if needed.
void writeCoreAIBundleFiles(const std::filesystem::path& bundle) {
  writeTextFile(bundle / "main.mlirb", "scripted program\n");
  writeTextFile(bundle / "main.hash", "0\n");
  writeTextFile(bundle / "metadata.json", "{}\n");
}

}  // namespace sonarelle::testing
