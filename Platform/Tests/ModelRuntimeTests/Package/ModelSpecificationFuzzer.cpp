// Feeds arbitrary bytes to the model specification reader, which must answer with a model or an
// error and never crash or read out of bounds. A specification it accepts must print as program
// text the parser reads back, and must encode into bytes that decode to the same program.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ModelRuntime/Program/ModelSpecification.h"
#include "ModelRuntime/Program/ProgramError.h"
#include "ModelRuntime/Program/ProgramParser.h"
#include "ModelRuntime/Program/ProgramPrinter.h"

using namespace platform::mil;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ModelSpecification specification;
  try {
    specification = ModelSpecification::decode(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz");
  } catch (const LocatedModelError&) {
    return 0;
  }
  const std::string text = ProgramPrinter::print(specification.program);
  try {
    ProgramParser::parse(text);
  } catch (const LocatedModelError&) {
    std::abort();
  }
  std::string bytes;
  try {
    bytes = specification.encode();
  } catch (const ModelFormatError&) {
    return 0;
  }
  const ModelSpecification again = ModelSpecification::decode(bytes, "fuzz");
  if (ProgramPrinter::print(again.program) != text) std::abort();
  return 0;
}
