// Loads mutated builder models (program text and weight file, no description, so the signature
// describes the function) and runs one prediction on zero inputs. Loading and predicting must end
// in a result or an error the caller can catch. Programs that declare values of more than
// kMaxElements elements are loaded but not run, to keep each input quick.
#include <cstddef>
#include <cstdint>
#include <map>
#include <new>

#include "FuzzModelInput.h"
#include "ModelRuntime/Program/LoadedProgram.h"
#include "ModelRuntime/Program/ProgramError.h"
#include "ModelRuntime/Program/ProgramParser.h"

using namespace platform::mil;

namespace {

constexpr int64_t kMaxElements = 1 << 16;

bool small(const ValueType& type) {
  if (!type.isTensor()) {
    for (const ValueType& e : type.elements) {
      if (!small(e)) return false;
    }
    return true;
  }
  int64_t count = 1;
  for (int64_t d : type.shape) {
    if (d > kMaxElements) return false;
    count *= d > 0 ? d : 1;
    if (count > kMaxElements) return false;
  }
  return true;
}

bool quickToRun(const ProgramSyntax& syntax) {
  for (const FunctionSyntax& f : syntax.functions) {
    for (const NamedType& p : f.parameters) {
      if (!small(p.type)) return false;
    }
    for (const OperationSyntax& op : f.operations) {
      for (const NamedType& o : op.outputs) {
        if (!small(o.type)) return false;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzzing::ProgramInput input = fuzzing::splitInput(data, size);
  const std::string directory = fuzzing::writeModelDirectory(input);
  std::shared_ptr<LoadedProgram> program;
  try {
    program = LoadedProgram::load(directory, {"", 1});
  } catch (const LocatedModelError&) {
    return 0;
  }
  if (!quickToRun(ProgramParser::parse(input.text))) return 0;
  std::map<std::string, Tensor> feeds;
  for (const FeatureSchema& f : program->function().inputs) {
    Shape shape = f.shape;
    for (int64_t& d : shape) d = d > 0 ? d : 1;
    feeds[f.name] = Tensor::zeros(f.dataType, shape);
  }
  try {
    std::shared_ptr<ProgramState> state = program->makeState();
    program->predict(
        [&](const std::string& name) -> const Tensor* {
          auto it = feeds.find(name);
          return it == feeds.end() ? nullptr : &it->second;
        },
        state.get());
  } catch (const PredictionError&) {
  }
  return 0;
}
