// Feeds program texts with a small weight file to the parser and compiler: every function is
// compiled (constants read, types inferred and checked, constant operations folded at load). The
// answer must be a graph or a located model error, never a crash, a hang or an unbounded
// allocation.
#include <cstddef>
#include <cstdint>
#include <new>

#include "FuzzModelInput.h"
#include "ModelRuntime/Program/ProgramCompiler.h"
#include "ModelRuntime/Program/ProgramError.h"
#include "ModelRuntime/Program/ProgramParser.h"
#include "ModelRuntime/Program/ThreadPool.h"

using namespace platform::mil;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ThreadPool pool(1);
  const fuzzing::ProgramInput input = fuzzing::splitInput(data, size);
  const std::string directory = fuzzing::writeModelDirectory(input);
  ProgramSyntax syntax;
  try {
    syntax = ProgramParser::parse(input.text);
  } catch (const LocatedModelError&) {
    return 0;
  }
  for (const FunctionSyntax& function : syntax.functions) {
    ProgramCompiler compiler(directory, pool);
    try {
      compiler.compile(function);
    } catch (const LocatedModelError&) {
    }
  }
  return 0;
}
