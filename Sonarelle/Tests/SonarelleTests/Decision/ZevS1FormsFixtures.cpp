/*
 * Builds a small forms model whose scores can be worked out by hand, and a scripted double with
 * the same interface. The graph compares each option's 96 ids with the first 96 ids of the
 * context, counts the equal ones that are not padding, and takes a masked softmax of the counts.
 * Input variants are made while the inputs are declared, output variants after both outputs have
 * been computed, so a change to one output does not leak into the other. The interface is stated a
 * second time for the double, apart from the graph, so the two must be changed together.
 */
#include "ZevS1FormsFixtures.h"

#include <cmath>
#include <limits>

#include "ModelRuntime/Builder/ModelBuilder.h"
#include "ModelRuntime/MLMultiArray.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"

namespace sonarelle::testing {

namespace {

using platform::mil::BuilderValue;
using platform::mil::DataType;
using platform::mil::ModelBuilder;
using platform::mil::ModelFunctionBuilder;

// `x` + a [1, 32] constant that is `value` at `slot` and 0 elsewhere.
BuilderValue addAtSlot(ModelFunctionBuilder& f, BuilderValue x, int slot, float value) {
  // `slot` must lie in 0 to 31. Adding 0 keeps the other slots' values, while an infinity or NaN
  // at `slot` overrides the finite value there.
  std::vector<float> offsets(32, 0.0f);
  offsets[static_cast<std::size_t>(slot)] = value;
  return f.op("add", {{"x", x}, {"y", f.floats(DataType::fp32, {1, 32}, offsets)}});
}

}  // namespace

std::filesystem::path writeFormsModel(const std::filesystem::path& path, FormsVariant variant, bool asPackage) {
  ModelBuilder builder;
  auto& f = builder.function();
  auto context = f.input("context_ids", DataType::int32, {1, 224});
  auto options = f.input("option_ids", DataType::int32, {1, 32, 96});
  BuilderValue maskFloat;
  if (variant == FormsVariant::missingInput) {
    // A constant mask of ones keeps the rest of the graph buildable, so the absent input is the
    // one difference from the good model.
    maskFloat = f.floats(DataType::fp32, {1, 32}, std::vector<float>(32, 1.0f));
  } else if (variant == FormsVariant::float32Mask) {
    maskFloat = f.input("option_mask", DataType::fp32, {1, 32});
  } else {
    auto mask = f.input("option_mask", DataType::int32, {1, 32});
    maskFloat = f.op("cast", {{"x", mask}, {"dtype", f.text("fp32")}});
  }
  // No operation reads this input; declaring it is enough to change the model's set of input
  // names.
  if (variant == FormsVariant::extraInput) f.input("temperature", DataType::fp32, {1});

  // The context has 224 ids but an option just 96, so context positions from 96 on cannot match
  // anything.
  auto head = f.op("slice_by_index", {{"x", context}, {"begin", f.ints({0, 0})}, {"end", f.ints({1, 96})}});
  head = f.op("expand_dims", {{"x", head}, {"axes", f.ints({1})}});  // [1, 1, 96]
  // The axis added above lets the single context row broadcast against all 32 options.
  auto same = f.op("equal", {{"x", options}, {"y", head}});
  // Id 0 is padding. Without this term "a" against "b" would score 95, from positions 1 to 95
  // where both sides hold 0.
  auto present = f.op("not_equal", {{"x", options}, {"y", f.scalar(0)}});
  auto matches = f.op("cast", {{"x", f.op("logical_and", {{"x", same}, {"y", present}})}, {"dtype", f.text("fp32")}});
  auto counts = f.op("reduce_sum", {{"x", matches}, {"axes", f.ints({2})}, {"keep_dims", f.boolean(false)}});
  auto logits = f.op("mul", {{"x", counts}, {"y", maskFloat}});  // [1, 32]

  // Padded slots sink far below any live one, then are cleared to exactly 0.
  auto penalty = f.op("mul", {{"x", f.op("sub", {{"x", maskFloat}, {"y", f.scalar(1.0f)}})}, {"y", f.scalar(10000.0f)}});
  // A padded slot gets (0 - 1) × 10000 = -10000 and a live one 0. Counts are at most 96, so the
  // padded terms underflow to 0 in the softmax and the live slots share all the mass.
  auto shifted = f.op("add", {{"x", logits}, {"y", penalty}});
  auto probabilities = f.op("mul", {{"x", f.op("softmax", {{"x", shifted}, {"axis", f.scalar(-1)}})}, {"y", maskFloat}});

  // A weight of zeros, so the model has a weight file to lose.
  logits = addAtSlot(f, logits, 0, 0.0f);
  // The softmax has already read the unaltered logits, so a NaN or infinite logit leaves the
  // probabilities finite.
  switch (variant) {
    case FormsVariant::paddedProbability: probabilities = addAtSlot(f, probabilities, 31, 0.001f); break;
    case FormsVariant::infinitePaddedLogit:
      logits = addAtSlot(f, logits, 31, -std::numeric_limits<float>::infinity());
      break;
    case FormsVariant::nanLogit: logits = addAtSlot(f, logits, 0, std::nanf("")); break;
    // A softmax value is never below 0, so adding 1.5 exceeds 1 whatever the request.
    case FormsVariant::probabilityAboveOne: probabilities = addAtSlot(f, probabilities, 0, 1.5f); break;
    case FormsVariant::rankOneProbabilities:
      probabilities = f.op("reshape", {{"x", probabilities}, {"shape", f.ints({32})}});
      break;
    case FormsVariant::float16Logits: logits = f.op("cast", {{"x", logits}, {"dtype", f.text("fp16")}}); break;
    default: break;
  }
  f.output(logits, "logits");
  f.output(probabilities, "probabilities");
  std::filesystem::create_directories(path.parent_path());
  if (asPackage) {
    builder.writePackage(path.string());
  } else {
    builder.write(path.string());
  }
  return path;
}

platform::MLModelDescription formsDescription() {
  using platform::MLMultiArrayDataType;
  platform::MLModelDescription description;
  for (const auto& input : {platform::multiArrayDescription("context_ids", {1, 224}, MLMultiArrayDataType::int32),
                            platform::multiArrayDescription("option_ids", {1, 32, 96}, MLMultiArrayDataType::int32),
                            platform::multiArrayDescription("option_mask", {1, 32}, MLMultiArrayDataType::int32)}) {
    description.inputDescriptionsByName[input.name] = input;
  }
  for (const auto& output : {platform::multiArrayDescription("logits", {1, 32}),
                             platform::multiArrayDescription("probabilities", {1, 32})}) {
    description.outputDescriptionsByName[output.name] = output;
  }
  return description;
}

// The handler keeps copies of both vectors and builds new arrays at each call. An array's length
// follows its vector while the description stays at [1, 32], so 31 values give a model that breaks
// its promise at prediction and not at creation.
std::shared_ptr<platform::MLModelDouble> scriptedFormsModel(std::vector<float> logits, std::vector<float> probabilities) {
  auto model = std::make_shared<platform::MLModelDouble>(formsDescription());
  const auto make = [](const std::vector<float>& values) {
    auto array = platform::MLMultiArray::make({1, static_cast<int>(values.size())},
                                              platform::MLMultiArrayDataType::float32);
    for (std::size_t i = 0; i < values.size(); ++i) (*array)[static_cast<int>(i)] = values[i];
    return platform::MLFeatureValue(array);
  };
  model->setHandler([=](const platform::MLModelDouble::Call&) {
    return std::map<std::string, platform::MLFeatureValue>{{"logits", make(logits)},
                                                           {"probabilities", make(probabilities)}};
  });
  return model;
}

float expectedFormsLogit(const std::string& context, const std::string& option) {
  int count = 0;
  // Stopping at the shorter text replaces the graph's padding test: "no" against "no way" gives 2.
  // The context's limit of 224 plays no part, because 96 is reached first.
  for (std::size_t p = 0; p < 96 && p < option.size() && p < context.size(); ++p) count += option[p] == context[p] ? 1 : 0;
  return static_cast<float>(count);
}

}  // namespace sonarelle::testing
