// The program runtime behind MLModel: descriptions, array types and strides, output backings
// that alias inputs, states across functions, the test switches and concurrent predictions.
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "ModelRuntime/MLArrayBatchProvider.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLModelAsset.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntime/ModelNotSupportedError.h"
#include "ModelRuntime/ModelRuntimeSwitches.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "ProgramTestSupport.h"

namespace platform {
namespace {

using mil::BuilderInputOptions;
using mil::BuilderValue;
using mil::DataType;
using mil::ModelBuilder;
using mil::testing::randomTensor;
using mil::testing::ScratchDirectory;

// Fills the array by flat element index, converting each double to the array's type. There must be
// no more values than the shape has elements, since the loop runs over the values and does not
// check the shape.
std::shared_ptr<MLMultiArray> arrayOf(const std::vector<int>& shape, MLMultiArrayDataType type, const std::vector<double>& values) {
  auto a = MLMultiArray::make(shape, type);
  for (size_t i = 0; i < values.size(); ++i) (*a)[static_cast<int>(i)] = values[i];
  return a;
}

// Gives 0, scale, 2 * scale and so on: ramp(4, 0.1) is 0, 0.1, 0.2, 0.3. A scale of 0 gives all
// zeros, which the seeded runs below use as their first case.
std::vector<double> ramp(int n, double scale = 1) {
  std::vector<double> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[i] = scale * i;
  return v;
}

MLDictionaryFeatureProvider inputs(std::map<std::string, std::shared_ptr<MLMultiArray>> arrays) {
  std::map<std::string, MLFeatureValue> values;
  for (auto& [k, v] : arrays) values.emplace(k, MLFeatureValue(v));
  return MLDictionaryFeatureProvider(std::move(values));
}

// A missing feature comes back as a null pointer, so a test can check for absence; callers that
// dereference the result at once rely on the feature being there.
std::shared_ptr<MLMultiArray> output(const MLFeatureProvider& p, const std::string& name) {
  auto v = p.featureValue(name);
  return v ? v->multiArrayValue() : nullptr;
}

// A one-step recurrent cell with state arrays as inputs and outputs: h_out = tanh(W·x + U·h_in)
// and c_out = c_in + h_out, and x passed through as "echo".
std::string writeCell(const ScratchDirectory& dir) {
  ModelBuilder b;
  b.setUserDefined("kind", "cell");
  auto& f = b.function();
  auto x = f.input("x", DataType::fp32, {1, 4});
  auto h = f.input("h_in", DataType::fp32, {1, 3});
  auto c = f.input("c_in", DataType::fp16, {1, 3});
  // The weights come from fixed seeds, so each model written by this function computes the same
  // results. The 3x4 weight takes the four x values to three, which lets them be added to the 3x3
  // product of h_in.
  auto wx = f.op("linear", {{"x", x}, {"weight", f.constant(randomTensor({3, 4}, 1))}});
  auto uh = f.op("linear", {{"x", h}, {"weight", f.constant(randomTensor({3, 3}, 2))}});
  auto hOut = f.op("tanh", {{"x", f.op("add", {{"x", wx}, {"y", uh}})}});
  f.output(hOut, "h_out");
  // h_out stays fp32 while c_in is fp16, so the new h is narrowed before the two are added. This
  // is what makes c_out an fp16 output.
  auto hHalf = f.op("cast", {{"x", hOut}, {"dtype", f.text("fp16")}});
  f.output(f.op("add", {{"x", c}, {"y", hHalf}}), "c_out");
  f.output(f.op("identity", {{"x", x}}), "echo");
  return b.write(dir.file("Cell.mlmodelc"));
}

TEST(ProgramModelTests, DescribesTheModel) {
  ScratchDirectory dir;
  ModelBuilder b;
  b.setUserDefined("sample_rate", "16000");
  auto& f = b.function();
  BuilderInputOptions ranged;
  // The first dimension is fixed at 1, and the second runs from 10 with no upper bound, written as
  // -1. The description reports the open end as a range whose last size is INT_MAX.
  ranged.ranges = {{1, 1}, {10, -1}};
  BuilderInputOptions enumerated;
  // Two allowed shapes that differ in their last dimension, so the size of anything computed from
  // mel is not known until a prediction runs.
  enumerated.enumeratedShapes = {{1, 2}, {1, 4}};
  auto audio = f.input("audio", DataType::fp16, {1, 10}, ranged);
  auto mel = f.input("mel", DataType::fp32, {1, 2}, enumerated);
  auto kv = f.state("kv", DataType::fp16, {2, 3});
  f.output(f.op("reduce_sum", {{"x", audio}}), "energy");
  f.output(f.op("read_state", {{"input", kv}}), "cache");
  f.output(f.op("relu", {{"x", mel}}), "mel_out");
  auto model = MLModel::load(b.write(dir.file("Desc.mlmodelc")), {});
  const MLModelDescription& d = model->modelDescription();
  const auto& a = d.inputDescriptionsByName.at("audio");
  EXPECT_EQ(a.type, MLFeatureType::multiArray);
  EXPECT_EQ(a.multiArrayConstraint->dataType, MLMultiArrayDataType::float16);
  EXPECT_EQ(a.multiArrayConstraint->shape, (std::vector<int>{1, 10}));
  EXPECT_EQ(a.multiArrayConstraint->shapeConstraint.type, MLMultiArrayShapeConstraintType::range);
  EXPECT_EQ(a.multiArrayConstraint->shapeConstraint.sizeRangeForDimension[1].location, 10);
  EXPECT_EQ(a.multiArrayConstraint->shapeConstraint.sizeRangeForDimension[1].location +
                a.multiArrayConstraint->shapeConstraint.sizeRangeForDimension[1].length - 1,
            INT_MAX);
  const auto& m = d.inputDescriptionsByName.at("mel");
  EXPECT_EQ(m.multiArrayConstraint->shapeConstraint.type, MLMultiArrayShapeConstraintType::enumerated);
  EXPECT_EQ(m.multiArrayConstraint->shapeConstraint.enumeratedShapes.size(), 2u);
  // The output follows mel, whose last dimension may be 2 or 4, so the description gives 0 for
  // that dimension and keeps the 1 that both shapes share.
  EXPECT_EQ(d.outputDescriptionsByName.at("mel_out").multiArrayConstraint->shape, (std::vector<int>{1, 0}));
  ASSERT_EQ(d.stateDescriptionsByName.count("kv"), 1u);
  EXPECT_EQ(d.stateDescriptionsByName.at("kv").type, MLFeatureType::state);
  EXPECT_EQ(d.stateDescriptionsByName.at("kv").stateConstraint->bufferShape, (std::vector<int>{2, 3}));
  // A state is described apart from the inputs, so callers that walk the inputs to build a
  // provider are not asked for an array for it.
  EXPECT_EQ(d.inputDescriptionsByName.count("kv"), 0u);
  EXPECT_EQ(d.metadata.creatorDefined->at("sample_rate"), "16000");
}

TEST(ProgramModelTests, ReadsInputsThroughTheirStridesAndTypes) {
  ScratchDirectory dir;
  auto model = MLModel::load(writeCell(dir), {});
  // x with padded rows, h_in as Float64, c_in as Float32 for an fp16 input.
  auto x = makeStridedArray({1, 4}, MLMultiArrayDataType::float32, {16, 1});
  // Writes -1.5, -0.5, 0.5, 1.5, the same values the dense call lists, so a difference in the
  // results can come only from how the arrays are laid out and typed.
  for (int i = 0; i < 4; ++i) (*x)[i] = i - 1.5;
  auto h = arrayOf({1, 3}, MLMultiArrayDataType::float64, {0.1, 0.2, 0.3});
  auto c = arrayOf({1, 3}, MLMultiArrayDataType::float32, {1, 2, 3});
  auto strided = model->prediction(inputs({{"x", x}, {"h_in", h}, {"c_in", c}}));
  auto dense = model->prediction(inputs({{"x", arrayOf({1, 4}, MLMultiArrayDataType::float32, {-1.5, -0.5, 0.5, 1.5})},
                                         {"h_in", arrayOf({1, 3}, MLMultiArrayDataType::float32, {0.1, 0.2, 0.3})},
                                         {"c_in", arrayOf({1, 3}, MLMultiArrayDataType::float16, {1, 2, 3})}}));
  // The comparison is exact. The Float64 and Float32 versions of h_in both end up as the same fp32
  // numbers before the arithmetic starts, so there is no rounding difference to allow for.
  EXPECT_EQ(valuesOf(*output(*strided, "h_out")), valuesOf(*output(*dense, "h_out")));
  // The output type follows the model's declaration, not the array passed in: c_in was Float32 in
  // this call, yet c_out is Float16.
  EXPECT_EQ(output(*strided, "c_out")->dataType(), MLMultiArrayDataType::float16);
  EXPECT_EQ(valuesOf(*output(*strided, "echo")), (std::vector<double>{-1.5, -0.5, 0.5, 1.5}));
  // The echo is a fresh array, not the caller's input.
  EXPECT_NE(output(*strided, "echo")->dataPointer(), x->dataPointer());
}

TEST(ProgramModelTests, BackingsMayBeTheInputsTheyReplace) {
  ScratchDirectory dir;
  auto model = MLModel::load(writeCell(dir), {});
  auto x = arrayOf({1, 4}, MLMultiArrayDataType::float32, {0.5, -1, 2, 0.25});
  auto h = arrayOf({1, 3}, MLMultiArrayDataType::float32, {0.1, -0.2, 0.3});
  auto c = arrayOf({1, 3}, MLMultiArrayDataType::float16, {1, 2, 3});
  // Reference: three steps with fresh outputs fed back.
  std::shared_ptr<MLMultiArray> rh = h, rc = c;
  // Each step moves rh and rc on to new output arrays, so h and c keep their starting values and
  // can be used again for the refused backing at the end.
  for (int step = 0; step < 3; ++step) {
    auto r = model->prediction(inputs({{"x", x}, {"h_in", rh}, {"c_in", rc}}));
    rh = output(*r, "h_out");
    rc = output(*r, "c_out");
  }
  // The same three steps updating h and c in place, and x overwritten with its own echo.
  auto h2 = arrayOf({1, 3}, MLMultiArrayDataType::float32, {0.1, -0.2, 0.3});
  auto c2 = arrayOf({1, 3}, MLMultiArrayDataType::float16, {1, 2, 3});
  auto x2 = arrayOf({1, 4}, MLMultiArrayDataType::float32, {0.5, -1, 2, 0.25});
  MLPredictionOptions options;
  // Each backing is also the input that its output replaces. Since h_out needs both x and h_in,
  // and echo writes over x, an output written before its input had been fully used would make the
  // three steps drift from the reference.
  options.outputBackings = {{"h_out", h2}, {"c_out", c2}, {"echo", x2}};
  for (int step = 0; step < 3; ++step) {
    auto r = model->prediction(inputs({{"x", x2}, {"h_in", h2}, {"c_in", c2}}), options);
    // Compares pointers, not values: the result must hand back the backing itself, which is what
    // lets the next step read the updated state from h2 and c2 with no copy.
    EXPECT_EQ(output(*r, "h_out"), h2);
    EXPECT_EQ(output(*r, "c_out"), c2);
  }
  EXPECT_EQ(valuesOf(*h2), valuesOf(*rh));
  EXPECT_EQ(valuesOf(*c2), valuesOf(*rc));
  EXPECT_EQ(valuesOf(*x2), valuesOf(*x));
  // A backing of the wrong shape is refused.
  options.outputBackings = {{"h_out", MLMultiArray::make({1, 4}, MLMultiArrayDataType::float32)}};
  try {
    model->prediction(inputs({{"x", x}, {"h_in", h}, {"c_in", c}}), options);
    ADD_FAILURE() << "wrote into a backing of the wrong shape";
  } catch (const MLModelError& e) {
    EXPECT_EQ(e.kind(), MLModelError::Kind::featureType);
  }
}

TEST(ProgramModelTests, MissingInputsAreFeatureErrorsAndExtraInputsAreIgnored) {
  ScratchDirectory dir;
  auto model = MLModel::load(writeCell(dir), {});
  auto x = arrayOf({1, 4}, MLMultiArrayDataType::float32, ramp(4));
  auto h = arrayOf({1, 3}, MLMultiArrayDataType::float32, ramp(3));
  try {
    // The message must name the missing input as well as carry the right kind, so that a caller
    // with many inputs can tell which one was left out.
    model->prediction(inputs({{"x", x}, {"h_in", h}}));
    ADD_FAILURE() << "ran without c_in";
  } catch (const MLModelError& e) {
    EXPECT_EQ(e.kind(), MLModelError::Kind::featureType);
    EXPECT_NE(e.errorDescription().find("c_in"), std::string::npos);
  }
  auto c = arrayOf({1, 3}, MLMultiArrayDataType::float16, ramp(3));
  // input_1 is not an input of the cell. It is passed over without an error and does not turn up
  // among the outputs, which are compared as a full set.
  auto r = model->predictionAsync(inputs({{"x", x}, {"h_in", h}, {"c_in", c}, {"input_1", x}}));
  EXPECT_NE(output(*r, "h_out"), nullptr);
  EXPECT_EQ(r->featureNames(), (std::set<std::string>{"c_out", "echo", "h_out"}));
}

TEST(ProgramModelTests, OneStateServesEveryFunction) {
  ScratchDirectory dir;
  ModelBuilder b;
  // Both functions declare a state of the same name, type and shape and add x to it. They differ
  // in the factor on y, 1 or 10, so a result shows which function produced it.
  for (const char* name : {"n12", "n96"}) {
    auto& f = b.function(name);
    auto kv = f.state("kv", DataType::fp16, {1, 2});
    auto x = f.input("x", DataType::fp16, {1, 2});
    auto next = f.op("add", {{"x", f.op("read_state", {{"input", kv}})}, {"y", x}});
    f.operation("write_state", {{"input", kv}, {"data", next}});
    f.output(f.op("mul", {{"x", next}, {"y", f.scalar(std::string(name) == "n12" ? 1.0f : 10.0f, DataType::fp16)}}), "y");
  }
  const std::string path = b.write(dir.file("Multi.mlmodelc"));
  EXPECT_EQ(MLModelAsset::make(path)->functionNames(), (std::vector<std::string>{"n12", "n96"}));
  MLModelConfiguration small, large;
  small.functionName = "n12";
  large.functionName = "n96";
  auto a = MLModel::load(path, small);
  auto bModel = MLModel::load(path, large);
  EXPECT_FALSE(a->modelDescription().stateDescriptionsByName.empty());
  // The state is made by one model and then passed to the other, which was loaded separately for
  // another function of the same package.
  auto state = a->makeState();
  auto one = arrayOf({1, 2}, MLMultiArrayDataType::float16, {1, 2});
  // With x = {1, 2} the state goes to {1, 2} here. The n96 call takes it to {2, 4} and returns ten
  // times that, {20, 40}; the last n12 call takes it to {3, 6}. Separate states would give {10,
  // 20} and {2, 4} instead.
  a->prediction(inputs({{"x", one}}), *state);
  auto r = bModel->prediction(inputs({{"x", one}}), *state);
  EXPECT_EQ(valuesOf(*output(*r, "y")), (std::vector<double>{20, 40}));
  r = a->prediction(inputs({{"x", one}}), *state);
  EXPECT_EQ(valuesOf(*output(*r, "y")), (std::vector<double>{3, 6}));
  try {
    a->prediction(inputs({{"x", one}}));
    ADD_FAILURE() << "ran a stateful model without its state";
  } catch (const MLModelError& e) {
    EXPECT_EQ(e.kind(), MLModelError::Kind::generic);
  }
}

TEST(ProgramModelTests, TestSwitchesPadOutputRowsAndRefuseBackings) {
  ScratchDirectory dir;
  ModelBuilder b;
  auto& f = b.function();
  auto x = f.input("x", DataType::fp16, {1, 5, 3});
  f.output(f.op("mul", {{"x", x}, {"y", f.scalar(2.0f, DataType::fp16)}}), "y");
  auto model = MLModel::load(b.write(dir.file("Pad.mlmodelc")), {});
  auto in = arrayOf({1, 5, 3}, MLMultiArrayDataType::float16, ramp(15));
  // Rows are padded to a multiple of 32 bytes. Three fp16 values take 6 bytes, so each row grows
  // to 32 bytes or 16 elements, and five rows make 80, hence the strides {80, 16, 1}.
  ModelRuntimeSwitches::setOutputRowAlignment(32);
  auto padded = output(*model->prediction(inputs({{"x", in}})), "y");
  // The switch is not tied to a model object, so it is put back before the checks; the later
  // prediction then returns dense strides of {15, 3, 1}.
  ModelRuntimeSwitches::setOutputRowAlignment(0);
  EXPECT_EQ(padded->strides(), (std::vector<int>{80, 16, 1}));
  // The values are compared in element order without the padding, so the doubled ramp 0, 2, 4 up
  // to 28 matches whatever the strides are.
  EXPECT_EQ(valuesOf(*padded), ramp(15, 2));
  EXPECT_EQ(output(*model->prediction(inputs({{"x", in}})), "y")->strides(), (std::vector<int>{15, 3, 1}));

  MLPredictionOptions options;
  options.outputBackings = {{"y", MLMultiArray::make({1, 5, 3}, MLMultiArrayDataType::float16)}};
  // The refusal applies to calls that ask for a backing. The same model still runs without one,
  // and the same options work again once the switch is off.
  ModelRuntimeSwitches::setRefuseOutputBackings(true);
  EXPECT_THROW(model->prediction(inputs({{"x", in}}), options), MLModelError);
  EXPECT_NO_THROW(model->prediction(inputs({{"x", in}})));
  ModelRuntimeSwitches::setRefuseOutputBackings(false);
  EXPECT_NO_THROW(model->prediction(inputs({{"x", in}}), options));
}

TEST(ProgramModelTests, UnsupportedModelsAreADistinctLoadError) {
  ScratchDirectory dir;
  std::filesystem::create_directories(dir.file("A.mlmodelc"));
  // The text is well formed but calls an operation that does not exist, which is the unsupported
  // case. The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the load reads it.
  std::ofstream(dir.file("A.mlmodelc/model.mil"))
      << "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [2]> x) {\n"
         "            tensor<fp32, [2]> y = frobnicate(x = x)[name = string(\"y\")];\n        } -> (y);\n}\n";
  EXPECT_THROW(MLModel::load(dir.file("A.mlmodelc"), {}), ModelNotSupportedError);
  // Opening the file again empties it first. The new text breaks off inside its third line, which
  // is why the error is expected to point at model.mil:3.
  std::ofstream(dir.file("A.mlmodelc/model.mil")) << "program(1.3)\n{\n    func main<ios18>(";
  try {
    MLModel::load(dir.file("A.mlmodelc"), {});
    ADD_FAILURE();
  } catch (const ModelNotSupportedError&) {
    ADD_FAILURE() << "a broken program is not merely unsupported";
  } catch (const MLModelError& e) {
    EXPECT_EQ(e.kind(), MLModelError::Kind::io);
    EXPECT_NE(e.errorDescription().find("model.mil:3"), std::string::npos) << e.errorDescription();
  }
}

TEST(ProgramModelTests, ConcurrentPredictionsOnOneModel) {
  ScratchDirectory dir;
  MLModelConfiguration configuration;
  configuration.maximumThreads = 3;
  auto model = MLModel::load(writeCell(dir), configuration);
  auto run = [&](double seed) {
    auto r = model->prediction(inputs({{"x", arrayOf({1, 4}, MLMultiArrayDataType::float32, ramp(4, seed))},
                                       {"h_in", arrayOf({1, 3}, MLMultiArrayDataType::float32, ramp(3, -seed))},
                                       {"c_in", arrayOf({1, 3}, MLMultiArrayDataType::float16, ramp(3))}}));
    return valuesOf(*output(*r, "h_out"));
  };
  std::vector<std::vector<double>> expected;
  // The expected values are computed one at a time before any thread starts, so they cannot be
  // affected by the concurrency under test.
  for (int k = 0; k < 4; ++k) expected.push_back(run(0.1 * k));
  std::vector<std::thread> threads;
  // Each thread counts in its own element, so no lock is needed, and the counts are read after the
  // joins.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // The offset by t gives the threads different inputs at the same step: at i = 0 they use k
        // = 0, 1, 2, 3. If predictions shared working memory, one thread would tend to see
        // another's numbers, which equal inputs would hide.
        const int k = (t + i) % 4;
        if (run(0.1 * k) != expected[k]) ++wrong[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, (std::vector<int>(4, 0)));
}

// Repeated predictions of one shape run in reused memory; results handed out earlier keep their
// values however many predictions follow.
TEST(ProgramModelTests, ResultsSurviveLaterPredictions) {
  ScratchDirectory dir;
  auto model = MLModel::load(writeCell(dir), {});
  auto run = [&](double seed) {
    return model->prediction(inputs({{"x", arrayOf({1, 4}, MLMultiArrayDataType::float32, ramp(4, seed))},
                                     {"h_in", arrayOf({1, 3}, MLMultiArrayDataType::float32, ramp(3, -seed))},
                                     {"c_in", arrayOf({1, 3}, MLMultiArrayDataType::float16, ramp(3))}}));
  };
  std::vector<std::shared_ptr<MLFeatureProvider>> results;
  std::vector<std::vector<double>> first;
  for (int k = 0; k < 6; ++k) {
    results.push_back(run(0.1 * k));
    // Takes a copy of the values at once, while the result object itself stays alive in results to
    // be read again later.
    first.push_back(valuesOf(*output(*results.back(), "h_out")));
  }
  // These results are dropped straight away and use seeds from 0.7 to 5.7, none of them used
  // above, so memory wrongly shared with an earlier result would be overwritten with different
  // numbers.
  for (int k = 0; k < 6; ++k) run(0.7 + k);
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(valuesOf(*output(*results[k], "h_out")), first[k]);
    // Running the same input again must also give the same values, so reused memory may not carry
    // anything over from the predictions in between.
    EXPECT_EQ(valuesOf(*output(*results[k], "h_out")), valuesOf(*output(*run(0.1 * k), "h_out")));
  }
}

// Batch entries run side by side; results keep the entries' order, and the first failing entry
// decides the error.
TEST(ProgramModelTests, BatchEntriesRunSideBySideInOrder) {
  ScratchDirectory dir;
  auto model = MLModel::load(writeCell(dir), {});
  auto entry = [&](double seed) {
    return std::make_shared<MLDictionaryFeatureProvider>(inputs(
        {{"x", arrayOf({1, 4}, MLMultiArrayDataType::float32, ramp(4, seed))},
         {"h_in", arrayOf({1, 3}, MLMultiArrayDataType::float32, ramp(3, -seed))},
         {"c_in", arrayOf({1, 3}, MLMultiArrayDataType::float16, ramp(3))}}));
  };
  std::vector<std::shared_ptr<MLFeatureProvider>> entries;
  for (int k = 0; k < 9; ++k) entries.push_back(entry(0.1 * k));
  auto results = model->predictions(MLArrayBatchProvider(entries));
  ASSERT_EQ(results->count(), 9);
  for (int k = 0; k < 9; ++k) {
    SCOPED_TRACE(k);
    // Every entry has a different seed, so a result put at the wrong index would differ from the
    // single prediction of its entry.
    EXPECT_EQ(valuesOf(*output(*results->features(k), "h_out")), valuesOf(*output(*model->prediction(*entries[k]), "h_out")));
  }

  // Entry 3 lacks both h_in and c_in, and entry 6 has an x of five elements instead of four. Both
  // must fail, but the error has to be that of entry 3, whichever finishes first; it names h_in,
  // which the model declares before c_in.
  entries[3] = std::make_shared<MLDictionaryFeatureProvider>(inputs({{"x", arrayOf({1, 4}, MLMultiArrayDataType::float32, ramp(4))}}));
  entries[6] = std::make_shared<MLDictionaryFeatureProvider>(inputs(
      {{"x", arrayOf({1, 5}, MLMultiArrayDataType::float32, ramp(5))},
       {"h_in", arrayOf({1, 3}, MLMultiArrayDataType::float32, ramp(3))},
       {"c_in", arrayOf({1, 3}, MLMultiArrayDataType::float16, ramp(3))}}));
  try {
    model->predictions(MLArrayBatchProvider(entries));
    ADD_FAILURE() << "no error";
  } catch (const MLModelError& e) {
    EXPECT_NE(e.errorDescription().find("'h_in'"), std::string::npos) << e.errorDescription();
  }
}

// Inputs that note the threads reading them: a prediction reads its inputs on the thread it runs on.
class ThreadNotingProvider : public MLFeatureProvider {
 public:
  // Keeps references to the mutex and the set, so both must outlive the provider. All entries of a
  // batch share one pair, which gathers their reading threads in a single set.
  ThreadNotingProvider(std::shared_ptr<MLMultiArray> x, std::mutex& mutex, std::set<std::thread::id>& threads)
      : x_(std::move(x)), mutex_(mutex), threads_(threads) {}
  std::set<std::string> featureNames() const override { return {"x"}; }
  std::optional<MLFeatureValue> featureValue(const std::string& name) const override {
    // Entries may be read from several threads at once, so the lock covers the insertion into the
    // shared set. The thread is noted before the name is checked, so asking for an unknown feature
    // counts too.
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.insert(std::this_thread::get_id());
    if (name != "x") return std::nullopt;
    return MLFeatureValue(x_);
  }

 private:
  std::shared_ptr<MLMultiArray> x_;
  std::mutex& mutex_;
  std::set<std::thread::id>& threads_;
};

// As many entries run at once as the working-memory budget holds, by what one prediction held:
// under a budget smaller than one, they run one after another on the caller's thread. Results
// are the same however many run at once.
TEST(ProgramModelTests, BatchEntriesSideBySideKeepToTheWorkingMemoryBudget) {
  ScratchDirectory dir;
  ModelBuilder b;
  auto& f = b.function();
  // The "same" padding keeps the 24x24 size, and the weight has 32 channels in and out, so two
  // convolutions can be chained.
  auto conv = [&](BuilderValue in, int seed) {
    return f.op("conv", {{"x", in},
                         {"weight", f.constant(randomTensor({32, 32, 3, 3}, seed, -0.1f, 0.1f))},
                         {"pad_type", f.text("same")}});
  };
  auto x = f.input("x", DataType::fp32, {1, 32, 24, 24});
  f.output(f.op("relu", {{"x", conv(f.op("relu", {{"x", conv(x, 1)}}), 2)}}), "y");
  auto model = MLModel::load(b.write(dir.file("Conv.mlmodelc")), {});
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::vector<std::shared_ptr<MLFeatureProvider>> entries;
  std::vector<std::vector<double>> alone;
  for (int k = 0; k < 12; ++k) {
    // The scale grows with k, so the twelve inputs all differ and a result under the wrong index
    // would show.
    auto array = arrayOf({1, 32, 24, 24}, MLMultiArrayDataType::float32, ramp(32 * 24 * 24, 0.001 * (k + 1)));
    entries.push_back(std::make_shared<ThreadNotingProvider>(array, mutex, threads));
    // The single predictions give the values to compare with, and they also run before the batch,
    // so the model has already completed predictions of this shape when the budget is applied.
    alone.push_back(valuesOf(*output(*model->prediction(*entries.back()), "y")));
  }
  // The second round allows one byte, which is less than any prediction of this model holds, and
  // so forces the entries to run one by one.
  for (std::size_t budget : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(budget);
    ModelRuntimeSwitches::setBatchWorkingBytes(budget);
    // The single predictions above, and then the first round, have left thread ids in the set;
    // without clearing it the check below would include them.
    threads.clear();
    auto results = model->predictions(MLArrayBatchProvider(entries));
    // Put back before the assertion, because a failing ASSERT leaves the test at once and would
    // otherwise leave the one-byte budget set for later tests.
    ModelRuntimeSwitches::setBatchWorkingBytes(0);
    ASSERT_EQ(results->count(), 12);
    for (int k = 0; k < 12; ++k) EXPECT_EQ(valuesOf(*output(*results->features(k), "y")), alone[static_cast<std::size_t>(k)]) << k;
    // The threads are checked in this round alone, as the number of entries running at once under
    // the other budget is not fixed by the test. The set must hold exactly the caller's id, so no
    // entry was read elsewhere.
    if (budget == 1) {
      EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
    }
  }
}

}  // namespace
}  // namespace platform
