// LoadedProgram is one function of a compiled model directory, loaded and checked, ready for
// predictions: the parsed program, the description (metadata.json, else coremldata.bin, else
// the function signature) cross-checked against the function's parameters and results, and the
// function's graph. predict() is safe to call from several threads at once; per-call data lives
// on the caller's stack and in the program's working memory (WorkingMemory.h).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "FunctionGraph.h"
#include "ModelSchema.h"
#include "TeamTrial.h"
#include "ProgramSyntax.h"
#include "Tensor.h"

namespace platform::mil {

class ThreadPool;
class WorkingMemory;

// The values of a program's states, shared by every function of the program. Tensors hold the
// runtime's storage kinds (fp16 states as fp32 storage with fp16 values).
class ProgramState {
 public:
  explicit ProgramState(std::map<std::string, Tensor> values) : values_(std::move(values)) {}
  Tensor* find(const std::string& name);
  const std::map<std::string, Tensor>& values() const { return values_; }

 private:
  std::map<std::string, Tensor> values_;
};

class LoadedProgram {
 public:
  struct Options {
    std::string functionName;  // empty: the model's default function
    int threads = 0;           // intra-op threads; 0: all processors
    // Large layers run on OpenMP teams (Kernels/OpenMpTeam.h) only once a prediction of shapes
    // that had run before took this long, and then only while teams cost little more processor
    // time than the pool (TeamTrial.h); 0 runs them from the first prediction.
    int64_t teamAfterMicroseconds = 2000;
  };

  // Throws ModelFormatError or UnsupportedModelError.
  static std::shared_ptr<LoadedProgram> load(const std::string& directory, const Options& options);
  ~LoadedProgram();

  const std::string& directory() const { return directory_; }
  const ModelSchema& schema() const { return schema_; }
  const FunctionSchema& function() const { return function_; }
  // Every function of the program, in program order.
  const std::vector<std::string>& functionNames() const { return functionNames_; }
  int threads() const;

  struct Output {
    std::string name;
    Tensor value;
    bool fresh;  // storage no input, constant, state or other output shares
  };
  // Runs the function. `input` returns the caller's value of a feature (any strides, storage
  // kinds converted by the caller) or null when absent. Throws PredictionError.
  std::vector<Output> predict(const std::function<const Tensor*(const std::string&)>& input,
                              ProgramState* state) const;
  // What one more prediction like the latest would hold while it runs on one thread: its working
  // memory and a convolution's scratch. 0 before the first prediction has finished.
  std::size_t predictionBytes() const;
  // Zero-filled values for the function's states.
  std::shared_ptr<ProgramState> makeState() const;

 private:
  LoadedProgram() = default;
  Tensor bindInput(const FeatureSchema& feature, const ValueType& type, const Tensor* given) const;

  std::string directory_;
  ModelSchema schema_;
  FunctionSchema function_;
  std::vector<std::string> functionNames_;
  FunctionGraph graph_;
  std::unique_ptr<ThreadPool> pool_;
  std::shared_ptr<WorkingMemory> memory_;
  std::set<const void*> constantStorage_;
  bool convolves_ = false;
  std::unique_ptr<TeamTrial> teamTrial_;
  mutable std::mutex shapesMutex_;
  mutable std::set<std::string> shapesRun_;  // input shapes that have run, up to a bound
};

// Reads the model description for a directory: metadata.json, else coremldata.bin, else empty.
ModelSchema readModelSchema(const std::string& directory);
// The functions of a program text, in order.
std::vector<std::string> programFunctionNames(const std::string& directory);

}  // namespace platform::mil
