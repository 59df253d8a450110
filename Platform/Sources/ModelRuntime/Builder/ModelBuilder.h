// ModelBuilder authors ML programs in C++ and writes them as real compiled model directories
// (model.mil in the newer literal form, weights/weight.bin, metadata.json, coremldata.bin), or as
// model packages (Manifest.json, the model specification and its weight file) that compileModel
// turns into the same directory, so tests and demo models are programs the runtime loads like
// any downloaded model.
//
//   ModelBuilder b;
//   auto& f = b.function();                       // "main"
//   auto x = f.input("x", DataType::fp32, {1, 4});
//   auto w = f.constant(weights);                 // 10+ elements go to the blob file
//   f.output(f.op("linear", {{"x", x}, {"weight", w}}), "y");
//   b.write(dir + "/tiny.mlmodelc");
//
// Output types are inferred with the runtime's own shape rules, so an op the runtime rejects is
// rejected here too (as the runtime's OpError text in a ModelFormatError).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ModelRuntime/Program/ModelSchema.h"
#include "ModelRuntime/Program/ProgramSyntax.h"
#include "ModelRuntime/Program/Tensor.h"
#include "ModelRuntime/Program/ValueType.h"

namespace platform::mil {

class BlobFileWriter;

// A value of the program being built: its name and type.
struct BuilderValue {
  std::string name;
  ValueType type;
};

// Shape flexibility and optionality of a function input.
struct BuilderInputOptions {
  std::vector<Shape> enumeratedShapes;  // the first is the default
  std::vector<std::pair<int64_t, int64_t>> ranges;  // per dimension; upper -1 = unbounded
  bool optional = false;
  double defaultValue = 0;
};

class ModelFunctionBuilder {
 public:
  // One named argument of an operation; several values make a tuple argument.
  struct Argument {
    Argument(std::string n, BuilderValue v) : name(std::move(n)), values{std::move(v)} {}
    Argument(std::string n, std::vector<BuilderValue> v)
        : name(std::move(n)), values(std::move(v)), isTuple(true) {}
    std::string name;
    std::vector<BuilderValue> values;
    bool isTuple = false;
  };

  using InputOptions = BuilderInputOptions;

  // A tensor parameter. With options, dimensions that vary become unknown (`?`) in the program.
  BuilderValue input(const std::string& name, DataType type, const Shape& shape,
                     const InputOptions& options = {});
  BuilderValue state(const std::string& name, DataType type, const Shape& shape);

  // A constant; inline below 10 elements, else in the blob file, stored as `storedAs` (default:
  // the tensor's own type; sub-byte and 8-bit types for decompression inputs).
  BuilderValue constant(const Tensor& value, const std::string& name = "",
                        std::optional<DataType> storedAs = std::nullopt);
  BuilderValue floats(DataType type, const Shape& shape, const std::vector<float>& values,
                      const std::string& name = "");
  BuilderValue ints(const std::vector<int32_t>& values, const std::string& name = "");
  BuilderValue scalar(int32_t value);
  BuilderValue scalar(float value, DataType type = DataType::fp32);
  BuilderValue boolean(bool value);
  BuilderValue bools(const std::vector<bool>& values);
  BuilderValue text(const std::string& value);

  // Adds an operation and returns its outputs (none for write_state).
  std::vector<BuilderValue> operation(const std::string& type, const std::vector<Argument>& args,
                                      const std::string& name = "");
  // The single (first) output of an operation.
  BuilderValue op(const std::string& type, const std::vector<Argument>& args,
                  const std::string& name = "");
  // Returns `value` from the function, under `name` when given (through identity).
  void output(const BuilderValue& value, const std::string& name = "");

  const std::string& name() const { return name_; }

 private:
  friend class ModelBuilder;
  ModelFunctionBuilder(std::string name, std::string opset, std::shared_ptr<BlobFileWriter> blobs);
  std::string freshName(const std::string& stem);

  std::string name_;
  std::shared_ptr<BlobFileWriter> blobs_;
  FunctionSyntax syntax_;
  std::map<std::string, Tensor> constants_;
  std::map<std::string, ValueType> types_;
  FunctionSchema schema_;
  int counter_ = 0;
};

class ModelBuilder {
 public:
  ModelBuilder();
  ~ModelBuilder();
  ModelBuilder(ModelBuilder&&) noexcept;
  ModelBuilder& operator=(ModelBuilder&&) noexcept;

  // The function of that name, created on first use.
  ModelFunctionBuilder& function(const std::string& name = "main", const std::string& opset = "ios18");
  void setDefaultFunction(const std::string& name) { schema_.defaultFunctionName = name; }
  void setUserDefined(const std::string& key, const std::string& value) { schema_.userDefined[key] = value; }
  void setDescription(const std::string& shortDescription, const std::string& author = "",
                      const std::string& license = "", const std::string& version = "");

  std::string programText() const;
  // Writes the model directory `directory` (normally ending in ".mlmodelc"), replacing any files
  // of the same names, and returns it.
  std::string write(const std::string& directory) const;
  // Writes the same model as the package `package` (normally ending in ".mlpackage"), replacing
  // any files of the same names, and returns it.
  std::string writePackage(const std::string& package) const;

 private:
  ProgramSyntax program() const;
  ModelSchema schema() const;

  std::shared_ptr<BlobFileWriter> blobs_;
  std::vector<std::unique_ptr<ModelFunctionBuilder>> functions_;
  ModelSchema schema_;
};

}  // namespace platform::mil
