// Helpers for the runtime's tests: scratch directories, random tensors, running a built model
// and comparing tensors.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "ModelRuntime/Builder/ModelBuilder.h"
#include "ModelRuntime/Program/Half.h"
#include "ModelRuntime/Program/LoadedProgram.h"
#include "ModelRuntime/Program/ProgramCompiler.h"
#include "ModelRuntime/Program/ProgramParser.h"
#include "ModelRuntime/Program/Tensor.h"
#include "ModelRuntime/Program/ThreadPool.h"

namespace platform::mil::testing {

// A fresh directory under the temporary directory, removed with the object.
class ScratchDirectory {
 public:
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and it creates a
  // directory with a name not yet in use. Tests running side by side therefore do not share files.
  ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "model-runtime-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // Deletes the directory with everything in it, so whatever still needs the files has to be
  // finished before the object goes out of scope.
  ~ScratchDirectory() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The same seed and shape give the same values again. Elements are written through f32(), so the
// type must be one that is held as floats, such as fp32 or fp16.
inline Tensor randomTensor(const Shape& shape, unsigned seed, float lo = -1.0f, float hi = 1.0f,
                           DataType type = DataType::fp32) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  Tensor t = Tensor::zeros(type, shape);
  for (int64_t i = 0; i < t.count(); ++i) t.f32()[i] = dist(engine);
  // fp16 tensors are held as floats, so the values are rounded to what a half can represent.
  if (type == DataType::fp16) roundToHalf(t.f32(), static_cast<size_t>(t.count()));
  return t;
}

// Calls value with the flat row-major index and converts the result by storage kind rather than by
// data type. Integer storage drops the fraction, so 2.7 becomes 2, and the remaining kind stores 1
// for anything but zero.
inline Tensor filled(DataType type, const Shape& shape, const std::function<double(int64_t)>& value) {
  Tensor t = Tensor::zeros(type, shape);
  for (int64_t i = 0; i < t.count(); ++i) {
    if (t.storage() == StorageKind::f32) t.f32()[i] = static_cast<float>(value(i));
    else if (t.storage() == StorageKind::i32) t.i32()[i] = static_cast<int32_t>(value(i));
    else t.u8()[i] = value(i) != 0;
  }
  return t;
}

// Runs a loaded program once on `feeds` (reading and updating `state` for a stateful function)
// and returns copies of its outputs by name.
inline std::map<std::string, Tensor> predict(const LoadedProgram& program,
                                             const std::map<std::string, Tensor>& feeds,
                                             ProgramState* state = nullptr) {
  auto outputs = program.predict(
      [&](const std::string& name) -> const Tensor* {
        auto it = feeds.find(name);
        return it == feeds.end() ? nullptr : &it->second;
      },
      state);
  std::map<std::string, Tensor> result;
  // The clone makes the result independent of the program, which runModel drops before its caller
  // sees the tensors.
  for (auto& o : outputs) result[o.name] = o.value.clone();
  return result;
}

// Writes the model to a scratch directory, loads it and runs it once on `feeds`.
inline std::map<std::string, Tensor> runModel(const ModelBuilder& builder,
                                              const std::map<std::string, Tensor>& feeds,
                                              int threads = 2) {
  // Declared first so that it is destroyed last: the loaded program is a temporary of the return
  // statement and is released before the directory is removed.
  ScratchDirectory dir;
  const std::string path = builder.write(dir.file("model.mlmodelc"));
  return predict(*LoadedProgram::load(path, {"", threads}), feeds);
}

inline std::string outputName(size_t i) {
  std::string name = "y";
  return name.append(std::to_string(i));
}

// Builds a one-function model from `body` (which returns the values to output as y0, y1, ...)
// and runs it.
inline std::vector<Tensor> runGraph(
    const std::function<std::vector<BuilderValue>(ModelFunctionBuilder&)>& body,
    const std::map<std::string, Tensor>& feeds) {
  // Values are named by their position in the vector from body and gathered again by the same
  // index. Walking the map instead would put y10 before y2.
  ModelBuilder builder;
  auto& f = builder.function();
  std::vector<BuilderValue> outs = body(f);
  for (size_t i = 0; i < outs.size(); ++i) f.output(outs[i], outputName(i));
  std::map<std::string, Tensor> results = runModel(builder, feeds);
  std::vector<Tensor> ordered;
  for (size_t i = 0; i < outs.size(); ++i) ordered.push_back(results.at(outputName(i)));
  return ordered;
}

// Compares shapes and then elements, but not data types. The tolerance is absolute up to magnitude
// 1 and relative above it: with 1e-3, an expected 0.5 allows 0.001 and an expected -54 allows
// 0.054.
inline ::testing::AssertionResult closeTensors(const Tensor& actual, const Tensor& expected,
                                               double tolerance) {
  if (actual.shape() != expected.shape()) {
    return ::testing::AssertionFailure() << "shape " << shapeText(actual.shape()) << " vs "
                                         << shapeText(expected.shape());
  }
  for (int64_t i = 0; i < actual.count(); ++i) {
    const double a = actual.number(i), e = expected.number(i);
    const double bound = tolerance * std::max(1.0, std::fabs(e));
    // The comparison is written as a negation so that a NaN on either side counts as a failure.
    // Equal infinities need their own test, since their difference is NaN.
    if (!(std::fabs(a - e) <= bound) && !(std::isinf(a) && a == e)) {
      return ::testing::AssertionFailure() << "element " << i << ": " << a << " vs " << e;
    }
  }
  return ::testing::AssertionSuccess();
}

// Turns a flat row-major index into one index per dimension, taking the last dimension first
// because it varies fastest. In shape {2, 3, 4}, 17 gives 17 % 4 = 1, then 4 % 3 = 1, then 1, so
// {1, 1, 1}.
inline std::vector<int64_t> unravel(int64_t i, const Shape& shape) {
  std::vector<int64_t> index(shape.size());
  for (size_t d = shape.size(); d-- > 0;) {
    index[d] = i % shape[d];
    i /= shape[d];
  }
  return index;
}

// The inverse of unravel: {1, 1, 1} in {2, 3, 4} gives (1 * 3 + 1) * 4 + 1 = 17. An empty index,
// for a scalar, gives 0.
inline int64_t ravel(const std::vector<int64_t>& index, const Shape& shape) {
  int64_t offset = 0;
  for (size_t d = 0; d < shape.size(); ++d) offset = offset * shape[d] + index[d];
  return offset;
}

// Shapes are aligned at their last dimension and missing leading ones count as 1, so {3, 1} and
// {2, 1, 4} give {2, 3, 4}. The larger size is taken without a compatibility check, so the caller
// must pass shapes that do broadcast.
inline Shape broadcastShapesForTest(const Shape& a, const Shape& b) {
  Shape out(std::max(a.size(), b.size()), 1);
  for (size_t i = 0; i < out.size(); ++i) {
    const int64_t da = i < out.size() - a.size() ? 1 : a[i - (out.size() - a.size())];
    const int64_t db = i < out.size() - b.size() ? 1 : b[i - (out.size() - b.size())];
    out[i] = std::max(da, db);
  }
  return out;
}

// Element of `t` at the broadcast position of output index `index`.
inline double broadcastAt(const Tensor& t, const std::vector<int64_t>& index) {
  // The index must have at least as many dimensions as the tensor; the extra leading ones are
  // skipped. For a tensor of shape {3, 1} and index {1, 2, 3}, own becomes {2, 0}, because a
  // dimension of size 1 is read at 0.
  const size_t offset = index.size() - t.shape().size();
  std::vector<int64_t> own(t.shape().size());
  for (size_t d = 0; d < own.size(); ++d) own[d] = t.shape()[d] == 1 ? 0 : index[d + offset];
  return t.number(ravel(own, t.shape()));
}

// The compiled graph of a one-function model built by `body` (outputs y0, y1, …).
inline FunctionGraph compiled(const std::function<std::vector<BuilderValue>(ModelFunctionBuilder&)>& body, ThreadPool& pool) {
  // Goes through the written model.mil like a real load, but calls the parser and compiler itself,
  // so a test can look at the graph without running it.
  ModelBuilder builder;
  auto& f = builder.function();
  std::vector<BuilderValue> outs = body(f);
  for (size_t i = 0; i < outs.size(); ++i) f.output(outs[i], outputName(i));
  ScratchDirectory dir;
  const std::string path = builder.write(dir.file("model.mlmodelc"));
  std::ifstream file(path + "/model.mil");
  std::stringstream text;
  text << file.rdbuf();
  ProgramSyntax syntax = ProgramParser::parse(text.str());
  return ProgramCompiler(path, pool).compile(syntax.functions.at(0));
}

// Shorthand for a graph with a single output: wraps the value in a vector for runGraph and returns
// the first result.
inline Tensor one(const std::function<BuilderValue(ModelFunctionBuilder&)>& body, const std::map<std::string, Tensor>& feeds) {
  return runGraph([&](ModelFunctionBuilder& f) { return std::vector<BuilderValue>{body(f)}; }, feeds)[0];
}

}  // namespace platform::mil::testing
